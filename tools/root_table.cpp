// Build tool: turns PEM bundles into the table of trust roots that the program carries
// (core/trust_roots.hpp), written as the C++ string `kTrustRoots`, so that the program parses
// a root only when a chain asks for it.
//
//   root_table OUTPUT PEM...
//
// The bundles are read one after another as one; each must hold a certificate.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/trust_roots.hpp"

namespace {

// A string literal of any bytes: printable ASCII as is, everything else (and what a literal
// or -Wtrigraphs would read otherwise) as a three-digit octal escape, which never takes in the
// character after it.
std::string literal(const std::string& bytes) {
  constexpr std::size_t kPerLine = 96;
  std::string out = "\"";
  std::size_t column = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += c;
      ++column;
    } else {
      out += '\\';
      out += static_cast<char>('0' + ((byte >> 6) & 7));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
      column += 4;
    }
    if (column >= kPerLine) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: root_table OUTPUT PEM...\n";
    return 2;
  }
  std::string pem;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bundle = text.str();
    if (!in || bundle.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      std::cerr << "root_table: " << argv[i] << " holds no PEM certificate\n";
      return 1;
    }
    pem += bundle;
    pem += '\n';  // a bundle whose last line has no end
  }
  const velmora::Expected<std::string> table = velmora::make_root_table(pem);
  if (!table) {
    std::cerr << "root_table: " << table.error() << '\n';
    return 1;
  }
  const std::string output = argv[1];
  {
    std::ofstream out(output + ".tmp", std::ios::binary | std::ios::trunc);
    out << "// Made by root_table (tools/root_table.cpp): the trust roots as a table of DER\n"
        << "// certificates ordered by subject name hash. Do not edit.\n"
        << "static constexpr char kTrustRoots[] =\n    " << literal(*table) << ";\n";
    if (!out.flush()) {
      std::cerr << "root_table: cannot write " << output << ".tmp\n";
      return 1;
    }
  }
  if (std::rename((output + ".tmp").c_str(), output.c_str()) != 0) {
    std::cerr << "root_table: cannot write " << output << '\n';
    return 1;
  }
  return 0;
}
