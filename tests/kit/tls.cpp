#include "kit/tls.h"

#include <atomic>

#include "kit/clock.h"
#include "kit/files.h"

namespace testutil {

bool TestPki::run(const std::string& commandLine) {
    const RunResult r = runCommand(commandLine, dir_);
    error_ = r.err;
    return r.status == 0;
}

bool TestPki::makeCa(const std::string& name) {
    writeFile(dir_ + "/" + name + ".ext",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\n");
    return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               name + ".key -out " + name + ".csr -subj '/CN=" + name + " test CA' && " +
               "openssl x509 -req -in " + name + ".csr -signkey " + name + ".key -out " + name +
               ".crt -days 3650 -extfile " + name + ".ext");
}

bool TestPki::makeCertificate(const std::string& name, const std::string& ca, const std::string& cn,
                              const std::vector<std::string>& dnsNames, bool expired, int days) {
    std::string ext =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth,clientAuth\n";
    for (size_t i = 0; i < dnsNames.size(); ++i)
        ext += (i == 0 ? "subjectAltName=DNS:" : ",DNS:") + dnsNames[i] +
               (i + 1 == dnsNames.size() ? "\n" : "");
    writeFile(dir_ + "/" + name + ".ext", ext);
    static std::atomic<unsigned> serial{1000};
    return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               name + ".key -out " + name + ".csr -subj '/CN=" + cn + "' && chmod 600 " + name +
               ".key && " +
               (expired ? std::string("LD_PRELOAD=") + FakeClockFile::kLibrary +
                              " FAKETIME='@2020-01-01 00:00:00' "
                        : std::string()) +
               "openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
               ".key -set_serial " + std::to_string(serial++) + " -out " + name + ".crt -days " +
               std::to_string(expired ? 30 : days) + " -extfile " + name + ".ext");
}

std::string TestPki::fingerprint(const std::string& name) const {
    const RunResult r =
        runCommand("openssl x509 -in " + name + ".crt -noout -fingerprint -sha256", dir_);
    const size_t eq = r.out.find('=');
    if (r.status != 0 || eq == std::string::npos) return "";
    std::string hex = r.out.substr(eq + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return "SHA256:" + hex;
}

RunResult sClient(unsigned short port, const std::string& bytes, const std::string& caFile,
                  const std::string& cert, const std::string& key, const std::string& workDir,
                  const std::string& sh, const std::string& options) {
    static std::atomic<unsigned> count{0};
    const std::string input = workDir + "/s_client." + std::to_string(count++) + ".in";
    writeFile(input, bytes);
    std::string command =
        "{ cat '" + input + "'; " + (sh.empty() ? ":" : sh) +
        "; } | timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
        " -quiet -no_ign_eof -CAfile '" + caFile + "'";
    if (!cert.empty()) command += " -cert '" + cert + "' -key '" + key + "'";
    if (!options.empty()) command += " " + options;
    return runCommand(command, workDir);
}

}  // namespace testutil
