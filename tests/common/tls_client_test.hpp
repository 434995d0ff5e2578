#pragma once

#include <gtest/gtest.h>

#include "client_test.hpp"
#include "throwaway_cas.hpp"

namespace depthpane::testing {

// A client test against relays that serve certificates of the throwaway CAs,
// made once for each suite.
class TlsClientTest : public ClientTest {
 protected:
  using ClientTest::ClientTest;

  static void SetUpTestSuite() { cas_.make(); }
  static void TearDownTestSuite() { cas_.remove(); }

  inline static ThrowawayCas cas_;
};

// A certificate that a client must refuse, and the reason OpenSSL gives.
struct CertificateRefusal {
  const char* name;
  const char* cert_set;  // the throwaway CA whose certificate the relay serves
  const char* address;   // where the relay listens
  const char* reason;
};

inline const CertificateRefusal kCertificateRefusals[] = {
    {"untrusted_ca", "untrusted", "127.0.0.1", "self-signed certificate in certificate chain"},
    // The certificate names 127.0.0.1 and localhost only.
    {"wrong_host", "trusted", "127.0.0.2", "IP address mismatch"},
};

inline std::string refusal_name(const ::testing::TestParamInfo<CertificateRefusal>& info) {
  return info.param.name;
}

}  // namespace depthpane::testing
