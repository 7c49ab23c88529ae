// Writes the end-to-end test build's certificate authority and a server certificate for
// 127.0.0.1 and localhost signed by it: make_test_ca OUTPUT_FOLDER (ca.pem, server.pem,
// server.key). The same maker as the core tests' servers, so that both trust one kind of CA.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "test_tls.hpp"

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    // The authority is built into the test program, which may run long after the build.
    constexpr auto ten_years = std::chrono::days(3650);
    const velmora::testing::TestCa ca("Velmora end-to-end test CA", ten_years);
    const auto server = ca.issue({"localhost"}, {"127.0.0.1"}, std::chrono::hours(-1), ten_years);
    write(out / "server.key", server.key_pem);
    write(out / "server.pem", server.cert_pem);
    // Last, so that a half-made authority never looks finished to the build.
    write(out / "ca.pem.tmp", ca.cert_pem());
    std::filesystem::rename(out / "ca.pem.tmp", out / "ca.pem");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_test_ca: %s\n", error.what());
    return 1;
  }
  return 0;
}
