// What to say when libcurl cannot verify a server for want of the machine's certificate
// authorities: shared by the mail transport and the report's FTP client.
#pragma once

#include <curl/curl.h>

#include <string>

namespace kv::mail {

// Failures that leave the server's certificate unverified.
bool CertificateFailure(CURLcode rc);

// Without the machine's bundle of certificate authorities libcurl stops before it looks at
// the server's certificate, and its own text ("Problem with the SSL CA cert (path? access
// rights?)") does not say what is missing. `caFile` empty: the bundle libcurl was built with.
std::string MissingCaBundleText(CURL* easy, const std::string& caFile, CURLcode rc);

}  // namespace kv::mail
