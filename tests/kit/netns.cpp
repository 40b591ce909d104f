/*
 * Creates, uses and removes Linux network namespaces by running iproute2's ip through runCommand.
 * NetworkNamespace adds its namespace in the constructor and deletes it in the destructor. run
 * wraps a shell line in ip netns exec. enter moves a fresh thread into the namespace through its
 * /run/netns file, so in-process code can open sockets there.
 */
#include "kit/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "kit/procfs.h"

namespace testutil {

namespace {
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}
// nft and conntrack live in /usr/sbin, which a PATH without root's directories lacks.
const char* const kSbinPath = "PATH=$PATH:/usr/sbin:/sbin; ";
}  // namespace

std::string namespacesUnavailable(const std::vector<std::string>& tools) {
    // Checks go from cheapest to the one with side effects: root first, then each tool with ip
    // leading, then a real namespace made and removed. The PID in the probe name keeps runs side
    // by side from meeting.
    if (geteuid() != 0) return "needs root to make network namespaces";
    std::vector<std::string> all = {"ip"};
    all.insert(all.end(), tools.begin(), tools.end());
    for (const std::string& tool : all) {
        if (runCommand(kSbinPath + std::string("command -v ") + tool).status != 0)
            return tool + " is not installed (scripts/setup.sh installs it)";
    }
    const std::string probe = "brindleaf-probe-" + std::to_string(getpid());
    const RunResult made = runCommand("ip netns add " + probe);
    if (made.status != 0) return "ip netns add is refused here: " + firstLine(made.err);
    runCommand("ip netns delete " + probe);
    return "";
}

std::string ipCommandPath() {
    const std::string found = firstLine(runCommand(kSbinPath + std::string("command -v ip")).out);
    // Falls back to /usr/sbin/ip when the lookup prints nothing.
    return found.empty() ? "/usr/sbin/ip" : found;
}

NetworkNamespace::NetworkNamespace(std::string name) : name_(std::move(name)) {
    const RunResult made = runCommand("ip netns add " + name_);
    if (made.status != 0)
        throw std::runtime_error("ip netns add " + name_ + ": " + firstLine(made.err));
}

NetworkNamespace::~NetworkNamespace() {
    runCommand("ip netns delete " + name_);
}

RunResult NetworkNamespace::run(const std::string& commandLine) const {
    // The line goes inside single quotes, preceded by the sbin PATH prefix, so that nft and
    // conntrack are found.
    return runCommand("ip netns exec " + name_ + " sh -c '" + kSbinPath + commandLine + "'");
}

void NetworkNamespace::enter(const std::function<void()>& work) const {
    std::exception_ptr failure;
    // setns changes only the calling thread's namespace, so a fresh thread enters while the
    // caller's thread stays in the machine's network. An exception from entering or from work is
    // carried back and rethrown after the join.
    std::thread inside([&] {
        try {
            const std::string path = "/run/netns/" + name_;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                // The message is taken before close, which may change errno.
                const std::string why = std::strerror(errno);
                if (fd >= 0) close(fd);
                throw std::runtime_error("cannot enter " + path + ": " + why);
            }
            close(fd);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    inside.join();
    if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> NetworkNamespace::execArgs(const std::string& program,
                                                    const std::vector<std::string>& args) const {
    // Gives netns exec NAME program args..., without ip itself, which the caller puts first.
    std::vector<std::string> words = {"netns", "exec", name_, program};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

std::map<std::string, int64_t> NetworkNamespace::udpCounters() const {
    std::map<std::string, int64_t> counters;
    // /proc/thread-self: the entered thread's namespace (/proc/self would show the process's).
    enter([&] { counters = testutil::udpCounters("/proc/thread-self/net/snmp"); });
    // counters is written on the entered thread; enter's join makes the value ready here.
    return counters;
}

}  // namespace testutil
