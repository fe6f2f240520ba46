// renewalca: the renewal side of the test CA from the command line.
//   renewalca create-ca --alg sm2|rsa2048 --cert CA.pem --key CA.key [--cn NAME]
//   renewalca issue (--cert CA.pem --key CA.key | --store STOREDIR) --p10 BASE64|@FILE
//                   [--sign-serial HEX] [--enc-serial HEX] [--cn NAME]
// --store takes the test CA of a virtual key's store (STOREDIR/ca/sm2).
// issue prints the renew reply as JSON: result, resultDesc, signP7b, certSn,
// doubleP7b, doubleSn, doubleEncryptedSessionKey, doubleEncryptedPrivateKey.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "renewalca.h"

namespace {

// Returns 2 so that main can end with "return usage()", which keeps a wrong command line apart
// from a failed run (1) and a success (0).
int usage() {
    std::cerr << "usage: renewalca create-ca --alg sm2|rsa2048 --cert CA.pem --key CA.key [--cn NAME]\n"
                 "       renewalca issue (--cert CA.pem --key CA.key | --store STOREDIR) --p10 BASE64|@FILE"
                 " [--sign-serial HEX] [--enc-serial HEX] [--cn NAME]\n";
    return 2;
}

// Reads two digits per byte, most significant byte first: "0A1B" becomes {0x0A, 0x1B}. An empty
// text gives an empty vector, which the options take as a request for a random serial. A pair such
// as "zz" makes stoul throw, and main reports that like other failures.
std::vector<uint8_t> fromHex(const std::string& hex) {
    if (hex.size() % 2) throw std::runtime_error("serial: odd number of hex digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Only line ends at the very end of an "@" file are dropped; those inside the text stay. An
// argument without "@" is returned untouched.
std::string readText(const std::string& arg) {
    if (arg.empty() || arg[0] != '@') return arg;
    std::ifstream in(arg.substr(1));
    if (!in) throw std::runtime_error("cannot read " + arg.substr(1));
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Puts a backslash before quotes and backslashes and copies other bytes as they are, so a"b comes
// out as "a\"b".
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    std::map<std::string, std::string> opt;
    // Options are taken as name and value pairs, and a repeated name keeps its last value. For
    // "issue --p10 X --cn", argc is 5: the loop stores --p10 and stops at i = 4, then the odd
    // remainder of 3 arguments leads to the usage text.
    for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    if ((argc - 2) % 2) return usage();
    try {
        if (cmd == "create-ca") {
            if (!opt.count("--cert") || !opt.count("--key")) return usage();
            std::string alg = opt.count("--alg") ? opt["--alg"] : "sm2";
            // A throw may stand as a branch of the conditional, so an unknown algorithm ends here,
            // before a key is made or a file written.
            testca::KeyAlg a = alg == "sm2"       ? testca::KeyAlg::Sm2
                               : alg == "rsa2048" ? testca::KeyAlg::Rsa2048
                                                  : throw std::runtime_error("unknown --alg");
            testca::Ca ca = testca::Ca::create(a, opt.count("--cn") ? opt["--cn"] : "MOTRU Renewal CA");
            if (!ca.save(opt["--cert"], opt["--key"])) throw std::runtime_error("cannot save the CA");
            std::cout << "{\"cert\": " << jsonString(opt["--cert"]) << ", \"key\": " << jsonString(opt["--key"])
                      << "}\n";
            return 0;
        }
        if (cmd == "issue") {
            // Must come before the check below, since it fills in both paths; it also replaces any
            // --cert and --key given alongside.
            if (opt.count("--store")) {
                opt["--cert"] = opt["--store"] + "/ca/sm2/cert.pem";
                opt["--key"] = opt["--store"] + "/ca/sm2/key.pem";
            }
            if (!opt.count("--cert") || !opt.count("--key") || !opt.count("--p10")) return usage();
            testca::Ca ca = testca::Ca::load(opt["--cert"], opt["--key"]);
            renewalca::Options o;
            if (opt.count("--sign-serial")) o.signSerial = fromHex(opt["--sign-serial"]);
            if (opt.count("--enc-serial")) o.encSerial = fromHex(opt["--enc-serial"]);
            // The assignment replaces the whole default subject, so C and O have to be repeated
            // here.
            if (opt.count("--cn")) o.subject = {{"C", "CN"}, {"O", "MOTRU Test"}, {"CN", opt["--cn"]}};
            // RenewalCa keeps a reference to ca, which therefore has to stay alive through this
            // call. A failure throws before any output, so a failed issue leaves no partial JSON.
            renewalca::Issued r = renewalca::RenewalCa(ca).issue(readText(opt["--p10"]), o);
            std::cout << "{\n"
                      << "    \"certSn\": " << jsonString(r.certSn) << ",\n"
                      << "    \"doubleEncryptedPrivateKey\": " << jsonString(r.doubleEncryptedPrivateKey) << ",\n"
                      << "    \"doubleEncryptedSessionKey\": " << jsonString(r.doubleEncryptedSessionKey) << ",\n"
                      << "    \"doubleP7b\": " << jsonString(r.doubleP7b) << ",\n"
                      << "    \"doubleSn\": " << jsonString(r.doubleSn) << ",\n"
                      << "    \"result\": \"0\",\n"
                      << "    \"resultDesc\": \"\",\n"
                      << "    \"signP7b\": " << jsonString(r.signP7b) << "\n"
                      << "}\n";
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "renewalca: " << e.what() << "\n";
        return 1;
    }
    // Reached by a command that is neither create-ca nor issue.
    return usage();
}
