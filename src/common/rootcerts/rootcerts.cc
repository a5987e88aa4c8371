#include "common/rootcerts/rootcerts.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>

namespace quillbay::rootcerts {

void X509Deleter::operator()(X509* cert) const { X509_free(cert); }

Result<X509Ptr> Cert::X509Cert() const {
  // OpenSSL reports through a per-thread queue: start clean so the message is this call's.
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "malformed certificate";
    if (code != 0) ERR_error_string_n(code, text, sizeof(text));
    return Errorf("x509: {}", text);
  }
  // d2i_X509 stops after the first certificate; anything behind it means a corrupt table.
  if (p != der.data() + der.size()) {
    return Errorf("x509: {} bytes of trailing data", der.data() + der.size() - p);
  }
  return cert;
}

}  // namespace quillbay::rootcerts
