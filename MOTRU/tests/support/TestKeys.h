// Fixed RSA keys (PEM PKCS#8) for the library's tests and fuzz targets:
// generating them in every process would be slow.
#pragma once

namespace testkeys {

inline const char* rsa2048Pem() {
    return "-----BEGIN PRIVATE KEY-----\n"
           "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQDEQRVpasR94kRo\n"
           "APKMRZ3cFtH7sSPPGIUIKH1BoBXJzLHm4rGbNuxPUtqTRbMARM2BdMSRElM+QZbM\n"
           "YTi4nVMykbkgZTKL+GRY3LEowuJn/8EdX4iXyg+Tso/hl3PJkJhSW/aU8ZKjFUby\n"
           "DpPzwZ6Nh4fMLh/wOzOtQ11wx880yrqZvxM4A5CwU3+amfVt3Xy5pPIJUsFOwzzl\n"
           "//oYEFaWPB5By09HTDIMchWEH+dPDWN0cDQ3qSkP8Ol5Q0/woBQLye7K5Y5w0Ur0\n"
           "WHn1d46a3gQM1G2l4cRTgPOxS61xbEMkGHtTsJM2WK/HhLkp011X50xAcAzjyG7I\n"
           "UQOVVlAlAgMBAAECggEAIxIcYO+++F34anuM3ItOR/feA3Pm2cngcBJIO/N/IUZO\n"
           "nltxcLLSbOR6AeppMAmbjeBPhjs3m/79kz1mdPtMVFOdORBMhZ3YVNbvY8Db08js\n"
           "+jJJxxJJUVQOCTrW6rTHu6QKfxhiY3lYacY4I0285z7Kgi7V70itFe/dYVubiCvH\n"
           "eD5QNIrUO7uELcsDjeKAVeC85gNHxU6U+zjrEUqb/RBajpwXIBrDu+1Mbvwzeza3\n"
           "oE2JJp37Ht1/BpFf6avLkceaB07ZorS4ycbnNz58P/ZplTUxRAJXxg9YqMhnCgJ4\n"
           "UZ2iRcv8as+OBRRMuY12faRlpVXuGOGHB6/DB7PLoQKBgQD/zBq11Yizgx+Q1KFi\n"
           "mlgxg82jfEuHZ7eG6rVyTBFfh41KGTz6VWVi2TmtImb5zPKA1L/FY3MeBmSjVXvL\n"
           "XzF11T6ICymLBXZE0/2epuXl/Scp4NWTke7chAfC2/kjaFrBPzSsiMw/H5GO3e33\n"
           "RcN2PuVIQcFO8X9PMquCPYhndQKBgQDEaOY6BSy2aJaB1Tw1S18fl/a+qNQrKvFM\n"
           "j4SrLoglJ2XW4XImjmFw6yw/D/II5jQMXOKOaWJNVqyjbpUiM8X18+/WCMzg8lvl\n"
           "/m/MMDPflNBtFSWhS44vROhQ/usg+9JcZLMb0x25o4RG5nTCnY1h7mV/+SPDzDzR\n"
           "m/14stbf8QKBgCq/KReJ/7ZAC15gqjeYI3Ti2dKgSt7t7jWVs4zOOXkFZg8j+JS9\n"
           "AJxsQL82KI9GOKBe7U1HOU2jM943wuBRoCpY4IJLmz2oRANsic2hhnnQvGK7N/XZ\n"
           "RVmEludxa0kHf2Mb9OmAUuGZnPGLFOFlvyxbhmV016EhqmzJwu+Y6NqhAoGBALSd\n"
           "rpHObmaz2Sw91idAT5JzIZIFGU81Jz77f8oXeVWJXGp1WY7BQjQf38mCNVYfs99m\n"
           "j2Tc3mw2d323VGdmavYZxAT0hMubtAzVpSOFdD530A9v8fHY1ED9whGxyrHDQZh7\n"
           "dgXxZ5VuHFdC2D6bugdDvo0no88LgyZSp44WD+lRAoGBAJjC6dMFcdpE/3Q7u6CI\n"
           "9uQ23p116AK6+8fldqllXja+LiB14jK6uiUwKzbDko0uqO3Y7ehTHWHhiuA4BeZm\n"
           "PSOhqmPUkpyW1I9ScN05BTsDbADjsHFzrInxYQt+0Drlw6oyyeyNnIKUJMYg2akm\n"
           "fKMaU6AHcqwCH/Eab+FY4prK\n"
           "-----END PRIVATE KEY-----\n";
}

inline const char* rsa1024Pem() {
    return "-----BEGIN PRIVATE KEY-----\n"
           "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAMMI2tCRNgphtoCe\n"
           "v2Keh/cZ1nn8NsRh6nlmqjEp1pX1xLbJ9N/2FU6+wXX4DoPKRu3YbAYxqr1nqeEO\n"
           "s7kbC9K3J0I27/dStss1MfWFqpyoanhiBQhERIZXOHjsc2/jq/YzM+SszxuoEpgU\n"
           "QBj+EG3kebgLAGtBYxOHDEnL6WqvAgMBAAECgYBZ+AO4osPjFiAyRQjUXX0rJ+gg\n"
           "bZB2FxUq24k3FK3Aj5cnGxKzHbnGkYh8+uj3MqB1p5htYwv4Q5HCGB4gDbHtuplY\n"
           "swHaJm257hjldDvcrdW5Lbs/hde1EMN9wXMdI4uWEbSR9v3auira0LFRP6jlRV8F\n"
           "BWtTLXKOeWxRXQ4cQQJBAPwGJxTp7/nCQLl7hLGRotzppY54ZFodU+sKp0cK34fc\n"
           "C+NLfszEbUJIpRaTtUAvgo0PwF97vBy/g2KGoLF/eXsCQQDGHIoPCLHajFl5C/hF\n"
           "SNy4CmrhMii/wK1wgoKMZ2yaD8h2s7sQwBT1w0SonwchCS88Am+sMVsAAl6oH2nA\n"
           "hgtdAkEA3xoTPtBZQCBWa9yMeyURp76ucJDjRWLxBwFHU/ysJPkHDQ+oEF1S23qz\n"
           "qmjX6xoj1/w5sE05Gbnv9Sh42KigQQJASUsJsKIw2oAOIgBRq6BXOCdyfzoFZVut\n"
           "TvCZx8QDo8OvEGtSC9Jkbr/9SLz88DXrqbHlCrl/xzMZPe3RPA7baQJBALUuzy89\n"
           "4xfRIRlVGXokmRmVArTn9Kt1p0/Bhs/0WmzhsPPS6IsI82Vp2qpUEi0ldPgtb4hb\n"
           "6KRJnMy7xP+eeJ8=\n"
           "-----END PRIVATE KEY-----\n";
}

}  // namespace testkeys
