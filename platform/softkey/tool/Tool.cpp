/*
 * Runs the command line of a software key store: it builds and edits a directory tree of devices,
 * applications and containers, and prints the results as JSON on standard output. runTool picks
 * one of three paths: demo, which sets up a complete directory with a driver copy and a filled
 * store; renew, which replaces the process with another tool; and storeCommand, which handles the
 * rest. The helpers keep their state in the store's files, so each run starts by reading it from
 * disk. Creation goes top down, since an application needs an existing device and a container an
 * existing application. Helpers report failure by throwing, and runTool turns the exception into
 * an exit code.
 */
#include "Tool.h"

#include <unistd.h>

#include <uuid/uuid.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <json/json.h>
#include <openssl/x509.h>

#include "Store.h"
#include "testca.h"

namespace fs = std::filesystem;

namespace softkey {

namespace {

// Marks errors in how the command was typed. It derives from runtime_error, so runTool must catch
// it first; it then prints the usage text and exits with 2, while other exceptions exit with 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Plain text that the parser does not read, so a new command or option has to be added both here
// and in the code that handles it.
const char kUsage[] =
    "usage: softkey --store STOREDIR COMMAND ...\n"
    "  init\n"
    "  dev add NAME [SERIAL [AUTHKEY]] [--serial S] [--auth-key K] [--auth-alg N] [--label L] [--absent]\n"
    "  app add DEV NAME [PIN [ADMINPIN [TRIES]]] [--pin P] [--admin-pin P] [--tries N]\n"
    "  con add DEV APP --alg rsa1024|rsa2048|sm2 [--name NAME] [--issue] [--cn CN]\n"
    "  plug DEV | unplug DEV\n"
    "  pin DEV APP [--set PIN] [--admin] [--tries-left N]\n"
    "  fault [set LINE... | clear [SKF_Name...]]\n"
    "  setting KEY=VALUE\n"
    "  show\n"
    "  calls [--check] [--clear]\n"
    "  renew --p10 BASE64|@FILE [--sign-serial HEX] [--enc-serial HEX] [--cn NAME]\n"
    "      issues certificates and an encryption key pair for a request with this store's\n"
    "      test CA, as the renewal server replies (runs the renewalca tool beside this one)\n"
    "softkey demo DIR [--pin PIN] [--alg sm2,rsa2048] [--name NAME] [--file FILE]\n";

// Positional arguments and --options of one command.
struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;
    std::set<std::string> flags;

    // Sorts the arguments from index from onwards. Names in flagNames stand alone, and any other
    // word starting with two dashes takes the next word as its value, even if that also starts
    // with dashes: "--serial --absent" stores "--absent" as the serial. A repeated option keeps
    // its last value, and a word such as "-1" is positional.
    static Args parse(const std::vector<std::string>& in, size_t from, const std::set<std::string>& flagNames) {
        Args a;
        for (size_t i = from; i < in.size(); ++i) {
            const std::string& s = in[i];
            if (s.rfind("--", 0) == 0) {
                if (flagNames.count(s)) {
                    a.flags.insert(s);
                } else {
                    if (i + 1 >= in.size()) throw UsageError("missing value for " + s);
                    // The increment consumes the value, so the loop does not see it again as a
                    // positional argument.
                    a.opt[s] = in[++i];
                }
            } else {
                a.pos.push_back(s);
            }
        }
        return a;
    }
    std::string get(const std::string& k, const std::string& fallback) const {
        auto it = opt.find(k);
        return it == opt.end() ? fallback : it->second;
    }
    // The what text names the missing argument in the error message. The returned reference points
    // into pos and is valid only while this Args lives.
    const std::string& at(size_t i, const char* what) const {
        if (i >= pos.size()) throw UsageError(std::string("missing ") + what);
        return pos[i];
    }
};

void print(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    std::cout << Json::writeString(b, v) << std::endl;
}

// Used for conditions of the store or the system rather than of the command syntax: the plain
// runtime_error leads to exit code 1 without the usage text.
void need(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// Returns the name so that the check can sit inside the expression that builds a path. Names
// become directory names, so they go through here before they reach devDir, appDir or conDir.
std::string checkedName(const std::string& name, const char* what) {
    if (!validName(name)) throw UsageError(std::string("invalid ") + what + " name: " + name);
    return name;
}

void writeOrThrow(const std::string& path, const std::string& data) {
    need(writeFile(path, data), "cannot write " + path);
}

std::string upperUuid() {
    uuid_t u;
    uuid_generate(u);
    // The text form has 32 hexadecimal digits and 4 hyphens, and the closing zero byte makes 37.
    char text[37];
    uuid_unparse_upper(u, text);
    return text;
}

// ---- store operations ----

void initStore(const Store& st) {
    // Can run on a store that is already in use: the two files are written only when absent, so
    // existing fault lines and settings survive. addDevice, demo and the fault command rely on
    // this.
    need(makeDirs(st.path("devices")), "cannot create " + st.root());
    if (!isFile(st.path("faults"))) writeOrThrow(st.path("faults"), "");
    if (!isFile(st.path("settings"))) writeOrThrow(st.path("settings"), "");
}

Json::Value addDevice(const Store& st, const std::string& name, const Args& a) {
    initStore(st);
    std::string dir = st.devDir(checkedName(name, "device"));
    need(!isDir(dir), "device exists: " + name);
    std::string key = a.get("--auth-key", "9081726354637281");
    // Checked before the directory is made, so a rejected key leaves no half-built device that
    // would make the next try fail with "device exists".
    if (key.size() != 16) throw UsageError("the device authentication key has 16 characters");
    need(makeDirs(dir + "/apps"), "cannot create " + dir);
    std::string serial = a.get("--serial", "VK" + name);
    writeOrThrow(dir + "/serial", serial + "\n");
    writeOrThrow(dir + "/label", a.get("--label", name) + "\n");
    writeOrThrow(dir + "/devauthkey", key + "\n");
    writeOrThrow(dir + "/devauthalg", a.get("--auth-alg", "257") + "\n");
    // A device starts out plugged in unless --absent is given; plug and unplug later rewrite this
    // same file.
    writeOrThrow(dir + "/present", a.flags.count("--absent") ? "0\n" : "1\n");
    Json::Value out;
    out["device"] = name;
    out["serial"] = serial;
    out["present"] = !a.flags.count("--absent");
    return out;
}

Json::Value addApp(const Store& st, const std::string& dev, const std::string& name, const std::string& pin,
                   const std::string& adminPin, int tries) {
    // The device is checked first because the application path lies below it. The name, the
    // duplicate and the PIN checks all come before makeDirs, so refused input leaves nothing on
    // disk.
    need(isDir(st.devDir(checkedName(dev, "device"))), "no device " + dev);
    std::string dir = st.appDir(dev, checkedName(name, "application"));
    need(!isDir(dir), "application exists: " + name);
    if (pin.empty() || adminPin.empty() || tries <= 0) throw UsageError("PINs must not be empty, tries above 0");
    need(makeDirs(dir + "/containers"), "cannot create " + dir);
    // Only the result of hashPin is stored, so a PIN cannot be read back from the store, just
    // replaced with the pin command.
    writeOrThrow(dir + "/pin", hashPin(pin) + "\n");
    writeOrThrow(dir + "/admin_pin", hashPin(adminPin) + "\n");
    // The user and the admin PIN share one limit at creation: with tries 10, all four files hold
    // 10. The pin command can later change the two remaining counts separately.
    for (const char* f : {"tries_max", "tries_left", "admin_tries_max", "admin_tries_left"})
        writeOrThrow(dir + "/" + f, std::to_string(tries) + "\n");
    Json::Value out;
    out["device"] = dev;
    out["app"] = name;
    out["tries"] = tries;
    return out;
}

testca::KeyAlg parseAlg(const std::string& alg) {
    if (alg == "rsa1024") return testca::KeyAlg::Rsa1024;
    if (alg == "rsa2048") return testca::KeyAlg::Rsa2048;
    if (alg == "sm2") return testca::KeyAlg::Sm2;
    throw UsageError("unknown algorithm: " + alg);
}

// The store's test CA for the algorithm family, created on first use.
testca::Ca storeCa(const Store& st, bool sm2) {
    // One CA serves each family, so rsa1024 and rsa2048 containers are both signed by the same
    // 2048-bit RSA CA, and SM2 containers by their own.
    std::string dir = st.path(sm2 ? "ca/sm2" : "ca/rsa");
    // Both files are needed to load the CA. If either is absent, a new CA with a new key is
    // created and saved under the same paths.
    if (isFile(dir + "/cert.pem") && isFile(dir + "/key.pem"))
        return testca::Ca::load(dir + "/cert.pem", dir + "/key.pem");
    need(makeDirs(dir), "cannot create " + dir);
    testca::Ca ca = testca::Ca::create(sm2 ? testca::KeyAlg::Sm2 : testca::KeyAlg::Rsa2048,
                                       sm2 ? "Virtual Key Test CA SM2" : "Virtual Key Test CA RSA");
    need(ca.save(dir + "/cert.pem", dir + "/key.pem"), "cannot save the CA");
    return ca;
}

Json::Value addContainer(const Store& st, const std::string& dev, const std::string& app, const std::string& name,
                         const std::string& alg, bool issue, const std::string& cn) {
    // The device and application names are checked here, before the path is built, which is why
    // conDir below can take them unchecked.
    need(isDir(st.appDir(checkedName(dev, "device"), checkedName(app, "application"))), "no application " + app);
    std::string dir = st.conDir(dev, app, checkedName(name, "container"));
    need(!isDir(dir), "container exists: " + name);
    // Parsed before makeDirs, so an unknown algorithm leaves no empty container behind.
    testca::KeyAlg ka = parseAlg(alg);
    bool sm2 = ka == testca::KeyAlg::Sm2;
    need(makeDirs(dir), "cannot create " + dir);
    Json::Value out;
    out["name"] = name;
    out["algorithm"] = sm2 ? "SM2" : "RSA";
    out["bits"] = sm2 ? 256 : (ka == testca::KeyAlg::Rsa1024 ? 1024 : 2048);
    // The pointer doubles as the switch for issuing: it stays null without issue, and then the
    // store's CA is neither loaded nor created.
    std::unique_ptr<testca::Ca> ca;
    if (issue) ca = std::make_unique<testca::Ca>(storeCa(st, sm2));
    // A container holds two independent key pairs, first the signing one and then the encryption
    // one, each with its own files. The certificates differ in key usage to match: signature and
    // non-repudiation for the first, key and data encipherment for the second.
    for (bool sign : {true, false}) {
        testca::PKey key = testca::generateKey(ka);
        need(key != nullptr, "key generation failed");
        need(saveKey(dir + (sign ? "/sign.key.pem" : "/enc.key.pem"), key.get()), "cannot save the key");
        // Without a CA the container gets its two key files only, and the printed result has no
        // serial numbers.
        if (!ca) continue;
        testca::IssueRequest req;
        req.subject = {{"C", "CN"}, {"O", "MOTRU Test"}, {"CN", cn}};
        req.keyUsage = sign ? (testca::kDigitalSignature | testca::kNonRepudiation)
                            : (testca::kKeyEncipherment | testca::kDataEncipherment);
        testca::Cert cert = ca->issue(key.get(), req);
        need(cert != nullptr, "certificate issue failed");
        std::vector<uint8_t> der = testca::toDer(cert.get());
        writeOrThrow(dir + (sign ? "/sign.der" : "/enc.der"), std::string(der.begin(), der.end()));
        out[sign ? "sign_serial" : "enc_serial"] = testca::serialHex(cert.get());
    }
    return out;
}

Json::Value pinInfo(const Store& st, const std::string& dev, const std::string& app) {
    std::string dir = st.appDir(dev, app) + "/";
    Json::Value out;
    out["device"] = dev;
    out["app"] = app;
    out["tries_max"] = static_cast<Json::Int>(readNumber(dir + "tries_max", 10));
    out["tries_left"] = static_cast<Json::Int>(readNumber(dir + "tries_left", 10));
    out["admin_tries_max"] = static_cast<Json::Int>(readNumber(dir + "admin_tries_max", 10));
    out["admin_tries_left"] = static_cast<Json::Int>(readNumber(dir + "admin_tries_left", 10));
    // Only the user PIN counts here: tries_left 0 gives locked true, while admin_tries_left 0 with
    // user tries left does not.
    out["locked"] = readNumber(dir + "tries_left", 10) <= 0;
    return out;
}

// Reports one key pair of a container, the signing or the encryption half. Missing parts are not
// errors: without a key there is no "bits" field, and with no certificate file or an empty one the
// certificate fields are left out.
Json::Value describeHalf(const std::string& dir, bool sign) {
    Json::Value v;
    PKey key = loadKey(dir + (sign ? "/sign.key.pem" : "/enc.key.pem"));
    // Any key that is not RSA is reported as SM2, which fits the algorithms parseAlg accepts.
    v["key"] = !key ? "none" : EVP_PKEY_is_a(key.get(), "RSA") ? "RSA" : "SM2";
    if (key) v["bits"] = EVP_PKEY_get_bits(key.get());
    auto der = readFile(dir + (sign ? "/sign.der" : "/enc.der"));
    if (der && !der->empty()) {
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy
        // and the buffer in der keeps its own start.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
        testca::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
        if (cert) {
            v["serial"] = testca::serialHex(cert.get());
            // With a null buffer OpenSSL allocates the string itself, so it has to be released
            // with OPENSSL_free, which also accepts null.
            char* subj = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
            v["subject"] = subj ? subj : "";
            OPENSSL_free(subj);
            // False both when the key belongs to another certificate and when no key could be
            // loaded.
            v["key_matches"] = key && X509_check_private_key(cert.get(), key.get()) == 1;
        } else {
            v["certificate_error"] = "unreadable";
        }
    }
    return v;
}

// Walks the tree from devices through applications to containers and builds one nested object. It
// only reads, and the fault command prints just its "faults" part.
Json::Value show(const Store& st) {
    Json::Value out;
    out["store"] = st.root();
    out["devices"] = Json::arrayValue;
    for (const auto& dev : st.devices()) {
        Json::Value d;
        std::string dir = st.devDir(dev);
        d["name"] = dev;
        d["present"] = st.devPresent(dev);
        d["serial"] = readText(dir + "/serial");
        d["label"] = readText(dir + "/label");
        d["auth_alg"] = static_cast<Json::Int>(readNumber(dir + "/devauthalg", 257));
        d["apps"] = Json::arrayValue;
        for (const auto& app : st.apps(dev)) {
            Json::Value a = pinInfo(st, dev, app);
            // The device and application names are implied by the nesting here, so they are
            // dropped and the application appears under "name" like the other levels.
            a.removeMember("device");
            a.removeMember("app");
            a["name"] = app;
            a["containers"] = Json::arrayValue;
            for (const auto& con : st.containers(dev, app)) {
                Json::Value c;
                c["name"] = con;
                c["sign"] = describeHalf(st.conDir(dev, app, con), true);
                c["enc"] = describeHalf(st.conDir(dev, app, con), false);
                a["containers"].append(c);
            }
            d["apps"].append(a);
        }
        out["devices"].append(d);
    }
    out["faults"] = Json::arrayValue;
    std::istringstream faults(readFile(st.path("faults")).value_or(""));
    for (std::string line; std::getline(faults, line);)
        if (!line.empty()) out["faults"].append(line);
    return out;
}

// ---- call log ----

std::vector<std::map<std::string, std::string>> readCalls(const Store& st) {
    // Each log line is a set of tab-separated name=value fields. The split is at the first equals
    // sign, so a value may contain more of them, while a piece without one is ignored. An
    // unreadable or absent log gives an empty list.
    std::vector<std::map<std::string, std::string>> calls;
    std::istringstream lines(readFile(st.path("calls.log")).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, '\t');) {
            size_t eq = f.find('=');
            if (eq != std::string::npos) fields[f.substr(0, eq)] = f.substr(eq + 1);
        }
        // Lines without an entry field are dropped, so checkCalls can read that field without
        // testing for it.
        if (fields.count("entry")) calls.push_back(std::move(fields));
    }
    return calls;
}

// Every successful open is closed, and never before the handles opened from
// it: devices, applications, containers, and the key and hash handles made on
// a device.
Json::Value checkCalls(const std::vector<std::map<std::string, std::string>>& calls) {
    static const std::set<std::string> opens = {"SKF_ConnectDev",      "SKF_OpenApplication", "SKF_OpenContainer",
                                                "SKF_CreateContainer", "SKF_SetSymmKey",      "SKF_DigestInit"};
    static const std::set<std::string> closes = {"SKF_DisConnectDev", "SKF_CloseApplication", "SKF_CloseContainer",
                                                 "SKF_CloseHandle"};
    // One handle still open: the call that made it, the key of the handle it was opened from, and
    // the sequence number for messages.
    struct Open {
        std::string entry, parent, seq;
    };
    // The process id is part of the key because two processes can log the same handle value:
    // handle 5 in processes 42 and 43 becomes "42:5" and "43:5".
    std::map<std::string, Open> open;  // "pid:id"
    Json::Value problems = Json::arrayValue;
    Json::UInt64 keys = 0, hashes = 0;
    // Builds the map key from the "in" or "out" field, or an empty string if the call has no such
    // field. It reads pid with at(), so the loop skips calls without a pid before using it.
    auto key = [](const std::map<std::string, std::string>& c, const char* f) {
        auto it = c.find(f);
        return it == c.end() ? std::string() : c.at("pid") + ":" + it->second;
    };
    for (const auto& c : calls) {
        const std::string& entry = c.at("entry");
        // Only the exact text "0x0" counts as success. A failed open makes no handle and a failed
        // close leaves its handle open, so neither changes the map.
        bool ok = c.count("status") && c.at("status") == "0x0";
        if (!ok || !c.count("pid")) continue;
        if (opens.count(entry) && c.count("out")) {
            // Assignment rather than insertion, so a handle value that is logged again as opened
            // replaces the earlier record.
            open[key(c, "out")] = {entry, key(c, "in"), c.count("seq") ? c.at("seq") : ""};
            // Counts successful opens over the whole log, not handles that are still open at its
            // end.
            if (entry == "SKF_SetSymmKey") ++keys;
            if (entry == "SKF_DigestInit") ++hashes;
        } else if (closes.count(entry)) {
            std::string h = key(c, "in");
            if (!open.count(h)) {
                problems.append(entry + " of a handle not open (call " + c.at("seq") + ")");
                continue;
            }
            // Looks for handles opened from the one being closed. For example, a device opened as
            // 1, an application opened from it as 2, then the device closed: the record of 2 has
            // parent 1, so a problem is added.
            for (const auto& [other, o] : open)
                if (o.parent == h)
                    problems.append(entry + " (call " + c.at("seq") + ") before closing the handle of " + o.entry +
                                    " (call " + o.seq + ")");
            // Removed even when children are still open. They stay in the map, so closing them
            // later is no further problem, but leaving them open lists them under "open".
            open.erase(h);
        }
    }
    Json::Value out;
    out["key_handles"] = keys;
    out["hash_handles"] = hashes;
    out["calls"] = static_cast<Json::UInt64>(calls.size());
    out["open"] = Json::arrayValue;
    for (const auto& [h, o] : open) out["open"].append(o.entry + " (call " + o.seq + ")");
    out["problems"] = problems;
    // Needs both: a clean order with a handle left open fails, and so does a log where all handles
    // were closed but in the wrong order.
    out["ok"] = open.empty() && problems.empty();
    return out;
}

// ---- demo ----

std::string slug(const std::string& name) {
    std::string s;
    for (char ch : name)
        if (isalnum(static_cast<unsigned char>(ch))) s += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters because tolower is undefined for negative values, which
    // plain char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(tolower(ch)); });
    return s;
}

int demo(const std::string& exePath, const Args& a) {
    const std::string kDefaultName = "Virtual Key CSP";
    fs::path root = fs::absolute(a.at(0, "demo directory")).lexically_normal();
    std::string name = a.get("--name", kDefaultName);
    // The name becomes a section header in provider.conf, so brackets, line breaks and comment
    // characters would break the file's structure.
    if (name.empty() || name.find_first_of("[]\r\n;#") != std::string::npos)
        throw UsageError("provider name must be non-empty without []; or #");
    // Only the default provider name keeps the stock library name. Another name gives its own
    // file, for example "My Key 2" gives libmykey2.so, so several providers can share one demo
    // directory.
    std::string file =
        a.get("--file", name == kDefaultName ? std::string("libsoftkey.so") : "lib" + slug(name) + ".so");
    if (!validName(file)) throw UsageError("invalid driver file name: " + file);
    for (const char* sub : {"bin", "lib", "drivers"})
        need(makeDirs((root / sub).string()), "cannot create directories");
    fs::path source = fs::path(exePath).parent_path() / ".." / "lib" / "libsoftkey.so";
    fs::path driver = root / "drivers" / file;
    need(isFile(source.string()), "driver not found: " + source.string());
    // Checked before anything is copied, so an existing driver and its store are not overwritten.
    // A further run in the same directory needs another --name or --file.
    need(!fs::exists(driver), "driver exists: " + driver.string());
    fs::copy_file(source, driver);
    // The store path is the driver's full path plus ".d", so each driver copy has its own store
    // next to it.
    Store st(driver.string() + ".d");
    initStore(st);

    const std::string dev = "VirtualKey01", app = "QUVOAPPLICATION_RSA";
    // Filled by hand instead of parsed, so addDevice sees the same options a typed command would
    // give. No flag is set, so the device is present.
    Args devArgs;
    devArgs.opt["--serial"] = "VK0000000001";
    devArgs.opt["--auth-key"] = "9081726354637281";
    devArgs.opt["--auth-alg"] = "257";
    Json::Value out;
    out["dir"] = root.string();
    out["driver"] = driver.string();
    out["store"] = st.root();
    out["provider"] = lower(name);
    Json::Value device = addDevice(st, dev, devArgs);
    device["name"] = dev;
    device.removeMember("device");
    out["device"] = device;
    Json::Value application = addApp(st, dev, app, a.get("--pin", "60753924"), "12345678", 10);
    application["name"] = app;
    application.removeMember("app");
    application.removeMember("device");
    out["app"] = application;
    out["containers"] = Json::arrayValue;
    std::istringstream algs(a.get("--alg", "sm2,rsa2048"));
    for (std::string alg; std::getline(algs, alg, ',');) {
        // Stray commas are tolerated: "sm2,,rsa2048" creates two containers.
        if (alg.empty()) continue;
        out["containers"].append(addContainer(st, dev, app, upperUuid(), alg, true, "Virtual Key User " + alg));
    }
    std::string conf = (root / "drivers" / "provider.conf").string();
    std::string text = readFile(conf).value_or("");
    // Sections already in the file are kept and the new one is appended. A missing final line
    // break is added first, or the header would join the last line.
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += "[" + name + "]\nSKFSOPath=" + driver.string() + "\nAUTHKEY=0\n";
    writeOrThrow(conf, text);
    out["provider_conf"] = conf;
    print(out);
    return 0;
}

int storeCommand(const std::string& storeDir, const std::vector<std::string>& args, size_t i) {
    Store st(storeDir);
    if (i >= args.size()) throw UsageError("missing command");
    const std::string cmd = args[i];
    // Empty when the command is the last word. For commands without a subcommand it holds their
    // first argument, which they read through Args instead.
    const std::string sub = i + 1 < args.size() ? args[i + 1] : "";
    if (cmd == "init") {
        initStore(st);
        Json::Value out;
        out["store"] = st.root();
        print(out);
        return 0;
    }
    // Taken after the init branch has returned, so the commands below run with this object alive
    // until the function ends, covering each read, change and write of the store files.
    StoreLock lock(st.root());
    if (cmd == "dev" && sub == "add") {
        Args a = Args::parse(args, i + 2, {"--absent"});
        // Positional form: NAME [SERIAL [AUTHKEY]].
        if (a.pos.size() > 1) a.opt.emplace("--serial", a.pos[1]);
        // emplace does not replace an existing entry, so an option wins over its positional form:
        // "dev add K1 S1 --serial S2" uses S2.
        if (a.pos.size() > 2) a.opt.emplace("--auth-key", a.pos[2]);
        print(addDevice(st, a.at(0, "device name"), a));
        return 0;
    }
    if (cmd == "app" && sub == "add") {
        Args a = Args::parse(args, i + 2, {});
        // Positional form: DEV NAME [PIN [ADMINPIN [TRIES]]].
        if (a.pos.size() > 2) a.opt.emplace("--pin", a.pos[2]);
        if (a.pos.size() > 3) a.opt.emplace("--admin-pin", a.pos[3]);
        if (a.pos.size() > 4) a.opt.emplace("--tries", a.pos[4]);
        // A tries value that is not a number makes stoi throw, which runTool reports with exit
        // code 1; a number of 0 or less is refused by addApp as a usage error.
        print(addApp(st, a.at(0, "device"), a.at(1, "application name"), a.get("--pin", "60753924"),
                     a.get("--admin-pin", "12345678"), std::stoi(a.get("--tries", "10"))));
        return 0;
    }
    if (cmd == "con" && sub == "add") {
        Args a = Args::parse(args, i + 2, {"--issue"});
        if (!a.opt.count("--alg")) throw UsageError("missing --alg");
        print(addContainer(st, a.at(0, "device"), a.at(1, "application"), a.get("--name", upperUuid()), a.opt["--alg"],
                           a.flags.count("--issue") > 0, a.get("--cn", "Virtual Key User")));
        return 0;
    }
    if (cmd == "plug" || cmd == "unplug") {
        Args a = Args::parse(args, i + 1, {});
        std::string dev = checkedName(a.at(0, "device"), "device");
        need(isDir(st.devDir(dev)), "no device " + dev);
        // Only the presence mark changes; the device's applications, containers and PIN counters
        // stay as they are.
        writeOrThrow(st.devDir(dev) + "/present", cmd == "plug" ? "1\n" : "0\n");
        Json::Value out;
        out["device"] = dev;
        out["present"] = cmd == "plug";
        print(out);
        return 0;
    }
    if (cmd == "pin") {
        Args a = Args::parse(args, i + 1, {"--admin"});
        std::string dev = checkedName(a.at(0, "device"), "device"),
                    app = checkedName(a.at(1, "application"), "application");
        std::string dir = st.appDir(dev, app) + "/";
        need(isDir(dir), "no application " + app);
        // Selects which set of files is edited: an empty prefix means tries_left and tries_max,
        // "admin_" means their admin counterparts.
        std::string prefix = a.flags.count("--admin") ? "admin_" : "";
        if (a.opt.count("--set")) {
            need(!a.opt["--set"].empty(), "empty PIN");
            writeOrThrow(dir + (prefix.empty() ? "pin" : "admin_pin"), hashPin(a.opt["--set"]) + "\n");
            // A new PIN also restores the full number of tries for the same role, so setting a PIN
            // unlocks it.
            writeOrThrow(dir + prefix + "tries_left",
                         std::to_string(readNumber(dir + prefix + "tries_max", 10)) + "\n");
        }
        // Must come after the --set step, which resets the same file: with both options,
        // "--tries-left 1" leaves 1 rather than the maximum.
        if (a.opt.count("--tries-left")) writeOrThrow(dir + prefix + "tries_left", a.opt["--tries-left"] + "\n");
        print(pinInfo(st, dev, app));
        return 0;
    }
    if (cmd == "fault") {
        initStore(st);
        if (sub == "set") {
            std::string text = readFile(st.path("faults")).value_or("");
            for (size_t k = i + 2; k < args.size(); ++k) {
                // Thrown before the file is written, so one malformed argument means none of the
                // lines is added.
                if (args[k].find('=') == std::string::npos) throw UsageError("fault lines are SKF_Name=STATUS[@N]");
                text += args[k] + "\n";
            }
            writeOrThrow(st.path("faults"), text);
        } else if (sub == "clear") {
            // clear [SKF_Name...]: every line, or the lines of the named entries.
            std::set<std::string> names(args.begin() + static_cast<long>(i) + 2, args.end());
            // Without names the text stays empty and every line goes. With names, a line is kept
            // unless the part before its equals sign is one of them, so all lines for a named
            // entry are removed together.
            std::string text, line;
            std::istringstream in(readFile(st.path("faults")).value_or(""));
            while (std::getline(in, line))
                if (!names.empty() && !names.count(line.substr(0, line.find('=')))) text += line + "\n";
            writeOrThrow(st.path("faults"), text);
        } else if (!sub.empty()) {
            throw UsageError("unknown fault command: " + sub);
        }
        // Printed for set, clear and the bare command alike, so the output is the list as it now
        // stands in the file.
        print(show(st)["faults"]);
        return 0;
    }
    if (cmd == "setting") {
        Args a = Args::parse(args, i + 1, {});
        std::string kv = a.at(0, "KEY=VALUE");
        size_t eq = kv.find('=');
        // The file holds one setting per line, so a line break inside the argument would create a
        // second one. The value may be empty, the key may not.
        if (eq == std::string::npos || eq == 0 || kv.find('\n') != std::string::npos) throw UsageError("KEY=VALUE");
        std::string text, line;
        std::istringstream in(readFile(st.path("settings")).value_or(""));
        // Drops the old line for this key. The comparison includes the equals sign: for "log=1" it
        // covers "log=", so "log=0" is removed and "logfile=x" stays. The new line then goes at
        // the end.
        while (std::getline(in, line))
            if (line.compare(0, eq + 1, kv, 0, eq + 1) != 0) text += line + "\n";
        writeOrThrow(st.path("settings"), text + kv + "\n");
        Json::Value out;
        out[kv.substr(0, eq)] = kv.substr(eq + 1);
        print(out);
        return 0;
    }
    if (cmd == "show") {
        print(show(st));
        return 0;
    }
    if (cmd == "calls") {
        Args a = Args::parse(args, i + 1, {"--check", "--clear"});
        auto calls = readCalls(st);
        // Tested before --check, so with both flags the log is emptied and not checked. The calls
        // were read beforehand to report how many there were.
        if (a.flags.count("--clear")) {
            writeOrThrow(st.path("calls.log"), "");
            Json::Value out;
            out["cleared"] = static_cast<Json::UInt64>(calls.size());
            print(out);
            return 0;
        }
        if (a.flags.count("--check")) {
            Json::Value out = checkCalls(calls);
            print(out);
            // The report is printed either way; the exit code lets a script test the result
            // without parsing it.
            return out["ok"].asBool() ? 0 : 1;
        }
        Json::Value out = Json::arrayValue;
        for (const auto& c : calls) {
            Json::Value v;
            for (const auto& [k, val] : c) v[k] = val;
            out.append(v);
        }
        print(out);
        return 0;
    }
    throw UsageError("unknown command: " + cmd);
}

}  // namespace

// Hands a renewal request to the renewalca tool staged beside this one.
int renew(const std::string& exePath, const std::string& storeDir, const std::vector<std::string>& args, size_t i) {
    // The store directory and the remaining words are passed on unparsed: "--store S renew --p10
    // X" runs "renewalca issue --store S --p10 X", and checking the options is left to that tool.
    std::string tool = (fs::path(exePath).parent_path() / "renewalca").string();
    std::vector<std::string> argv = {tool, "issue", "--store", storeDir};
    argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    // The pointers refer into the strings of argv, so they are collected only after the last
    // insertion, which could move the strings. execv needs the closing null pointer to find the
    // end.
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(tool.c_str(), cargv.data());
    // Reached only when execv fails, since on success it replaces this process and the exit code
    // is that of renewalca.
    throw std::runtime_error("cannot run " + tool);
}

int runTool(const std::string& exePath, const std::vector<std::string>& args) {
    try {
        if (!args.empty() && args[0] == "demo") return demo(exePath, Args::parse(args, 1, {}));
        // Has to come before the general --store case, because storeCommand does not know renew
        // and would reject it.
        if (args.size() >= 3 && args[0] == "--store" && args[2] == "renew") return renew(exePath, args[1], args, 3);
        if (args.size() >= 2 && args[0] == "--store") return storeCommand(args[1], args, 2);
        throw UsageError("missing --store");
    } catch (const UsageError& e) {
        std::cerr << "softkey: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "softkey: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace softkey
