// The missing certificate-authority bundle, named for the administrator.
#include "mail/curlca.h"

namespace kv::mail {

// Picks out the two libcurl results that mean an unverified certificate and words the message for
// the administrator.
bool CertificateFailure(CURLcode rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE;
}

std::string MissingCaBundleText(CURL* easy, const std::string& caFile, CURLcode rc) {
    std::string path = caFile;
    char* builtIn = nullptr;
    // A given caFile wins; libcurl owns the string returned here, so it is copied and not freed.
    if (path.empty() && curl_easy_getinfo(easy, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn) path = builtIn;
    return "The server's certificate cannot be verified: the bundle of certificate authorities" +
           (path.empty() ? std::string() : " " + path) +
           " is missing or unreadable (Debian package ca-certificates; " + curl_easy_strerror(rc) + ")";
}

}  // namespace kv::mail
