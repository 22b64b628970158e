/*
 * Runs the host's openssl in `dir` to make a test CA, an unrelated second CA, and a localhost
 * server key with a certificate the first CA signs; NginxTlsDirectives then points an nginx server
 * block at that server pair.
 */
#include "TestCertificates.h"

#include "NginxServer.h"
#include "TestSupport.h"

namespace kestrune::test {

std::string MakeTestCertificates(const std::filesystem::path& dir) {
  // server.ext must exist before the loop, because the last command reads the server certificate's
  // extensions from it.
  WriteFile(Utf8(dir / "server.ext"),
            "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string caExt =
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
  for (const std::string& command :
       {"openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 2 -subj /CN=KestruneTestCA" +
            caExt,
        "openssl req -x509" + ec + " -keyout other.key -out other.crt -days 2 -subj /CN=OtherCA" +
            caExt,
        "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost",
        std::string("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial") +
            " -out server.crt -days 2 -extfile server.ext"}) {
    // Commands run in order inside `dir`, so their relative file names land there; the first one
    // that fails stops the rest and is returned, because later commands read files that earlier
    // ones wrote.
    if (CommandStatus("cd " + ShellQuote(HostPath(dir)) + " && " + command) != 0) return command;
  }
  return {};
}

std::string NginxTlsDirectives(const std::filesystem::path& dir) {
  const std::string d = HostPath(dir);
  return "    ssl_certificate " + NginxQuote(d + "/server.crt") + ";\n    ssl_certificate_key " +
         NginxQuote(d + "/server.key") + ";\n";
}

}  // namespace kestrune::test
