// Enumeration records of a collection and the key location handed to a
// certificate object.
#pragma once

#include <cstdint>
#include <utility>

#include <openssl/x509.h>

#include "skf.h"

constexpr int kNameField = 260;

struct _st_csp_property {
    uint32_t index = 0;
    char cspname[kNameField] = {};
    char SKFSOPath[kNameField] = {};
    void* handle = nullptr;
    gm_func_t gm_func = {};
};

struct _st_device_property {
    uint32_t index = 0;
    uint32_t cspindex = 0;
    char devname[kNameField] = {};
};

struct _st_application_property {
    uint32_t index = 0;
    uint32_t devindex = 0;
    uint32_t cspindex = 0;
    char appname[kNameField] = {};
};

struct _st_container_property {
    uint32_t index = 0;
    uint32_t appindex = 0;
    uint32_t devindex = 0;
    uint32_t cspindex = 0;
    char conname[kNameField] = {};
};

// kind: 1 = encryption certificate, 2 = signature certificate.
// The record owns cert; copying is disabled so ownership stays single.
struct _st_cert_property {
    uint32_t index = 0;
    uint32_t conindex = 0;
    uint32_t appindex = 0;
    uint32_t devindex = 0;
    uint32_t cspindex = 0;
    X509* cert = nullptr;
    uint32_t kind = 0;

    _st_cert_property() = default;
    _st_cert_property(const _st_cert_property&) = delete;
    _st_cert_property& operator=(const _st_cert_property&) = delete;
    _st_cert_property(_st_cert_property&& o) noexcept { *this = std::move(o); }
    _st_cert_property& operator=(_st_cert_property&& o) noexcept {
        if (this != &o) {
            if (cert) X509_free(cert);
            index = o.index;
            conindex = o.conindex;
            appindex = o.appindex;
            devindex = o.devindex;
            cspindex = o.cspindex;
            kind = o.kind;
            cert = o.cert;
            o.cert = nullptr;
        }
        return *this;
    }
    ~_st_cert_property() {
        if (cert) X509_free(cert);
    }
};

// Where a certificate's key lives. All zero names no device.
struct _st_provandcert {
    char cspname[kNameField] = {};
    char SKFSOPath[kNameField] = {};
    char devname[kNameField] = {};
    char appname[kNameField] = {};
    char conname[kNameField] = {};
    gm_func_t gm_func = {};
    X509* cert = nullptr;
};

// Copies text into a fixed name field, cut to 259 bytes and NUL-terminated.
void copyName(char (&field)[kNameField], const char* text);
