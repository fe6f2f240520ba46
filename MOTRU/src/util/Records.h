// Enumeration records of a collection and the key location handed to a
// certificate object.
#pragma once

#include <cstdint>

#include "OpensslPtr.h"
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
// The record owns cert: it moves, it is never copied.
struct _st_cert_property {
    uint32_t index = 0;
    uint32_t conindex = 0;
    uint32_t appindex = 0;
    uint32_t devindex = 0;
    uint32_t cspindex = 0;
    motru::X509Ptr cert;
    uint32_t kind = 0;
};

// Where a certificate's key lives, with the certificate. All zero names no
// device. The record owns cert: it moves, it is never copied.
struct _st_provandcert {
    char cspname[kNameField] = {};
    char SKFSOPath[kNameField] = {};
    char devname[kNameField] = {};
    char appname[kNameField] = {};
    char conname[kNameField] = {};
    gm_func_t gm_func = {};
    motru::X509Ptr cert;
};

// Copies text into a fixed name field, cut to 259 bytes and NUL-terminated.
void copyName(char (&field)[kNameField], const char* text);
