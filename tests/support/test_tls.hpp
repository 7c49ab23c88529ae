#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

struct CertificateAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate authority made in memory, valid from an hour ago for lifetime.
class TestCa {
 public:
  explicit TestCa(const std::string& name, std::chrono::seconds lifetime = std::chrono::days(7));
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return self_.cert_pem; }

  // A server certificate for the given DNS names and IP addresses, valid in the window
  // [now + not_before, now + not_after].
  CertificateAndKey issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses,
                          std::chrono::seconds not_before = std::chrono::hours(-1),
                          std::chrono::seconds not_after = std::chrono::hours(24)) const;

  // A certificate for 127.0.0.1 and localhost, valid now.
  CertificateAndKey issue_for_loopback() const { return issue({"localhost"}, {"127.0.0.1"}); }

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  CertificateAndKey self_;
};

}  // namespace velmora::testing
