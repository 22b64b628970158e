#pragma once
// Certificates made at test time with the host's openssl: a CA, a server certificate for
// "localhost" that it signed, and another CA that signed nothing.

#include <filesystem>
#include <string>

namespace kestrune::test {

// Writes ca.crt, server.crt, server.key and other.crt into `dir`. Returns the openssl command
// that failed; empty when all were made.
std::string MakeTestCertificates(const std::filesystem::path& dir);

// The lines of an nginx server block that serve TLS with the certificates in `dir`.
std::string NginxTlsDirectives(const std::filesystem::path& dir);

}  // namespace kestrune::test
