// Device certificate objects straight from a virtual key, for tests of the
// certificate operations: binds the driver copy, finds the container of the
// wanted type and builds the key location the collection would hand over.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "CertificateX.h"
#include "Records.h"
#include "SkfBinding.h"
#include "TestTree.h"

namespace motru_test {

// Runs `softkey demo` in tree (extra: further options); true on success.
inline bool makeDemoKey(const TestTree& tree, const std::string& extra = std::string()) {
    std::string out;
    // extra goes to the shell unquoted so that it can hold several options. The tool's output is
    // collected but dropped; only the exit status counts.
    return run(shellQuote(stageBin("softkey")) + " demo " + shellQuote(tree.root()) + " " + extra + " 2>&1", &out) == 0;
}

inline std::string demoDriver(const TestTree& tree) { return tree.drivers() + "/libsoftkey.so"; }
inline std::string demoStore(const TestTree& tree) { return demoDriver(tree) + ".d"; }

// Runs the softkey tool on the demo store.
inline int softkey(const TestTree& tree, const std::string& args, std::string* out = nullptr) {
    // args is not quoted either, so callers must quote any value with spaces or shell characters.
    // Errors land in out together with normal output.
    return run(shellQuote(stageBin("softkey")) + " --store " + shellQuote(demoStore(tree)) + " " + args + " 2>&1", out);
}

// Splits a list of NUL-terminated names that ends with an empty name: "A\0BC\0\0" moves i from 0
// to 2 to 5 and gives A and BC. The last name must have its terminator inside buf.
inline std::vector<std::string> splitNames(const std::vector<char>& buf) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i < buf.size() && buf[i]) {
        std::string n(&buf[i]);
        names.push_back(n);
        i += n.size() + 1;
    }
    return names;
}

// containerType: 1 RSA, 2 SM2; sign: the signature (true) or encryption certificate.
inline CertificateX* deviceCertificate(const std::string& driver, int containerType, bool sign,
                                       PinDialogCallback cb = nullptr, void* user = nullptr) {
    _st_csp_property prov;
    copyName(prov.cspname, "virtual key csp");
    copyName(prov.SKFSOPath, driver.c_str());
    // The library has to stay loaded as long as the returned object, which gets a copy of the
    // function table.
    prov.handle = dlopen(driver.c_str(), RTLD_NOW);
    if (!prov.handle) return nullptr;
    LoadFunc(&prov);
    const gm_func_t& f = prov.gm_func;
    ULONG size = 0;
    // The null buffer asks for the size. A list without devices is at most its terminator, so a
    // size below 2 means there is nothing to connect to.
    if (f.GM_SKF_EnumDev(TRUE, nullptr, &size) != 0 || size < 2) return nullptr;
    std::vector<char> devs(size);
    f.GM_SKF_EnumDev(TRUE, devs.data(), &size);
    std::string dev = splitNames(devs).at(0);
    DEVHANDLE hDev = nullptr;
    if (f.GM_SKF_ConnectDev(const_cast<char*>(dev.c_str()), &hDev) != 0) return nullptr;
    // Still holds the length of the device list, so it is cleared before the next size query.
    size = 0;
    f.GM_SKF_EnumApplication(hDev, nullptr, &size);
    std::vector<char> apps(size);
    f.GM_SKF_EnumApplication(hDev, apps.data(), &size);
    std::string app = splitNames(apps).at(0);
    HAPPLICATION hApp = nullptr;
    f.GM_SKF_OpenApplication(hDev, const_cast<char*>(app.c_str()), &hApp);
    size = 0;
    f.GM_SKF_EnumContainer(hApp, nullptr, &size);
    std::vector<char> cons(size);
    f.GM_SKF_EnumContainer(hApp, cons.data(), &size);
    CertificateX* result = nullptr;
    // The first match wins, but the loop runs on; later containers are opened, skipped and closed.
    for (const std::string& con : splitNames(cons)) {
        HCONTAINER hCon = nullptr;
        if (f.GM_SKF_OpenContainer(hApp, const_cast<char*>(con.c_str()), &hCon) != 0) continue;
        // Stays 0 if the query fails, which matches neither RSA nor SM2.
        ULONG type = 0;
        f.GM_SKF_GetContainerType(hCon, &type);
        if (static_cast<int>(type) == containerType && !result) {
            ULONG len = 0;
            f.GM_SKF_ExportCertificate(hCon, sign ? TRUE : FALSE, nullptr, &len);
            std::vector<unsigned char> der(len);
            // A container without the wanted certificate leaves len at 0 and is passed over, so a
            // later one of the same type can still match.
            if (len && f.GM_SKF_ExportCertificate(hCon, sign ? TRUE : FALSE, der.data(), &len) == 0) {
                // d2i_X509 advances the pointer it is given, so it gets a copy rather than the
                // buffer's own.
                const unsigned char* p = der.data();
                _st_provandcert loc;
                copyName(loc.cspname, prov.cspname);
                copyName(loc.SKFSOPath, prov.SKFSOPath);
                copyName(loc.devname, dev.c_str());
                copyName(loc.appname, app.c_str());
                copyName(loc.conname, con.c_str());
                loc.gm_func = f;
                loc.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(len)));
                // The location carries names, not open handles, so the handles below can be closed
                // while the object lives on. Bytes that do not parse as a certificate give no
                // object.
                if (loc.cert) result = new CertificateX(std::move(loc), cb, user);
            }
        }
        f.GM_SKF_CloseContainer(hCon);
    }
    f.GM_SKF_CloseApplication(hApp);
    f.GM_SKF_DisConnectDev(hDev);
    // Null when no container matched; otherwise the caller owns the object.
    return result;
}

}  // namespace motru_test
