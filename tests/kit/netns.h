// Network namespaces a test makes for itself: a network of its own (links, addresses, rules)
// beside the machine's, where nothing it sends can leave the machine. Needs root and iproute2.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit/server.h"

namespace testutil {

// Why this process cannot make network namespaces and run `tools` in them (not root, a tool
// not installed, a kernel or container that refuses `ip netns add`); "" when it can.
//     const std::string why = namespacesUnavailable({"nft", "conntrack"});
//     if (!why.empty()) GTEST_SKIP() << why;
std::string namespacesUnavailable(const std::vector<std::string>& tools = {});

// The full path of iproute2's `ip`, for starting a program inside a namespace.
std::string ipCommandPath();

// A network namespace (`ip netns add NAME`), removed when the object ends, also after a failed
// assertion: its interfaces (both ends of a veth pair), addresses, routes, nftables tables and
// conntrack entries go with it. Give names with the test's PID so that two runs side by side do
// not meet: "brindleaf-4711-lb".
class NetworkNamespace {
  public:
    // Throws with ip's message when the namespace cannot be made (or already exists).
    explicit NetworkNamespace(std::string name);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    const std::string& name() const { return name_; }

    // A command line run inside through /bin/sh (`ip netns exec NAME sh -c LINE`), its status
    // and output captured. The line must not hold a single quote.
    RunResult run(const std::string& commandLine) const;
    // Runs `work` on a thread of its own that has entered the namespace, and waits for it:
    // sockets made there belong to the namespace and stay in it after the thread ends.
    // Throws when the namespace cannot be entered.
    void enter(const std::function<void()>& work) const;
    // The arguments for `ipCommandPath()` that run `program` with `args` inside, for a
    // ServerProcess: the process keeps its PID (ip executes the program in its own place).
    //     ServerProcess server(ns.execArgs(binaryPath(), {"-p", "514"}), "", "", ipCommandPath());
    std::vector<std::string> execArgs(const std::string& program,
                                      const std::vector<std::string>& args) const;
    // Its own "Udp:" counters (see udpCounters): InDatagrams, NoPorts, RcvbufErrors, ...
    std::map<std::string, int64_t> udpCounters() const;

  private:
    std::string name_;
};

}  // namespace testutil
