// The one way out for a line: whatever a service sends, a written line shows no control byte and
// no password, in any form.
#include "core/safe_line.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/pass_lines.hpp"
#include "core/utf8.hpp"
#include "https_server.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::string_literals;
using testing::account;
using testing::make_test_client;
using testing::shared_loopback_identity;
using testing::TestHttpsServer;

TEST(SafeLine, ControlBytesAreEscapedAndTextStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, UTF-8 \u0119\u00fc\u2014", "plain text, UTF-8 \u0119\u00fc\u2014"},
      {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07"},
      {"nul\0<0>emergency"s, "nul\\x00<0>emergency"},
      {"two\nlines\r\tand DEL\x7f", "two\\x0alines\\x0d\\x09and DEL\\x7f"},
      {"C1 \u0085 and \u009b and not \u00a0", "C1 \\u0085 and \\u009b and not \u00a0"},
      {"broken \xff \xc2 \xe0\x80\x80 end", "broken \\xff \\xc2 \\xe0\\x80\\x80 end"},
  };
  // The label is the escaped text, so a failure does not send raw control bytes to the terminal.
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.out;
}

std::string percent(std::string_view text) {
  struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
  };
  // curl allocates the result and it must go back through curl_free, hence the deleter. The
  // returned string is copied out before `escaped` releases the buffer.
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return escaped.get();
}

// The bytes velmora-update writes for one pass, without the journal's level prefix.
std::string written(const PassReport& report, const Secrets& secrets) {
  // The line end is added after safe_line, which would otherwise escape it to \x0a. The secrets go
  // to both calls: pass_lines may leave an answer out altogether, and safe_line masks what
  // remains.
  std::string out;
  for (const Line& line : pass_lines(report, secrets)) out += safe_line(line.text, secrets) + "\n";
  return out;
}

struct Echo {
  const char* name;
  // The reply to names a.example and b.example, holding the password in some form.
  std::string (*reply)(const std::string& password);
};

// Most replies have one line for a.example and "nochg" for b.example; a password with a line end
// inside shifts that. The lambdas capture nothing, which lets them convert to the plain function
// pointer in Echo.
const Echo kEchoes[] = {
    {"raw", [](const std::string& pw) { return "weird " + pw + "\nnochg"; }},
    {"after a known code", [](const std::string& pw) { return "nohost " + pw + "\nnochg"; }},
    {"trimmed",
     [](const std::string& pw) { return "weird " + std::string(trim_unicode(pw)) + "!\nnochg"; }},
    {"percent-encoded", [](const std::string& pw) { return "weird " + percent(pw) + "\nnochg"; }},
    {"form-encoded",
     [](const std::string& pw) {
       // Only blanks change here; other special characters stay as they are, so this form differs
       // from the percent-encoded one.
       std::string form = pw;
       std::replace(form.begin(), form.end(), ' ', '+');
       return "weird " + form + "\nnochg";
     }},
    {"split by a line end",
     [](const std::string& pw) {
       const std::size_t half = pw.size() / 2;
       return "weird " + pw.substr(0, half) + "\n" + pw.substr(half) + " weird";
     }},
    {"with control bytes",
     [](const std::string& pw) { return "weird\x1b[2J\x07" + pw + "\0<0>x\u0085"s + "\nnochg"; }},
};

TEST(SafeLine, NoFormOfAPasswordAndNoControlByteIsWritten) {
  const std::vector<std::string> passwords = {
      "Pw-4f9c2e geheim",  // a blank that percent-encoding changes
      "ab cd ef gh ij",    // a blank every three characters: no run of four survives "+"
      "pa5s\rw0rd-1234",   // a line end inside
      "tr4il-b1ank ",      // trimmed by a service that echoes it
      "100%/5ure&=",       // characters that percent-encoding changes
      "\u0105\u0119\u017a\u017c-\u00fcn\u00ef",
  };
  // The handler reads this by reference, so it must outlive the server and be set before run_pass
  // sends the request. Passes run one after another, so each request sees its own echo.
  std::string body;
  TestHttpsServer server(shared_loopback_identity(),
                         [&](const httplib::Request&, httplib::Response& res) {
                           res.set_content(body, "text/plain");
                         });
  auto client = make_test_client();
  for (const std::string& password : passwords) {
    Secrets secrets;
    secrets.add(password);
    for (const Echo& echo : kEchoes) {
      body = echo.reply(password);
      const PassReport report =
          run_pass(*client, account({"a.example", "b.example"}, "user", password), server.url());
      const std::string out = written(report, secrets);
      const std::string what = std::string(echo.name) + " of '" + escape_controls(password) +
                               "':\n" + escape_controls(out);
      // No run of four bytes of any form, let alone the whole.
      std::string plus = password;
      std::replace(plus.begin(), plus.end(), ' ', '+');
      for (const std::string& form :
           {password, std::string(trim_unicode(password)), percent(password), plus}) {
        // Slides a window of kRevealing bytes over each form; the 14 bytes of "ab cd ef gh ij"
        // give 11 windows. The addition stands on the left because subtracting from an unsigned
        // size would wrap for a form shorter than the window.
        for (std::size_t at = 0; at + Secrets::kRevealing <= form.size(); ++at) {
          EXPECT_EQ(out.find(form.substr(at, Secrets::kRevealing)), std::string::npos) << what;
        }
      }
      // Stops before the last byte, which is the final line end, so that out[i + 1] is valid
      // below.
      for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        // Plain char may be signed, and bytes from 0x80 up would then be negative and fail the
        // range check.
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte == '\n') continue;
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << what << "\nbyte " << int(byte) << " at " << i;
        // In UTF-8 the C1 controls are 0xc2 followed by 0x80 to 0x9f. A higher second byte is an
        // ordinary character such as U+00A0.
        if (byte == 0xc2) {
          EXPECT_GT(static_cast<unsigned char>(out[i + 1]), 0x9f) << what << "\nC1 at " << i;
        }
      }
      EXPECT_NE(out.find("a.example: "), std::string::npos) << "the name is still said: " << what;
    }
  }
}

// Each of these passwords occurs in the reply and is shorter than the four bytes masking needs.
// Masking "x" would even turn the name a.example into a.e********ample, so the service's whole
// answer is left out and the name stays readable.
TEST(SafeLine, AShortPasswordLeavesTheReplyOutInsteadOfMaskingLetters) {
  TestHttpsServer server(shared_loopback_identity(),
                         TestHttpsServer::reply(200, "weird reply, a bit of x, abc\nnochg"));
  auto client = make_test_client();
  for (const std::string password : {"x", "ab", "bit"}) {
    Secrets secrets;
    secrets.add(password);
    const PassReport report =
        run_pass(*client, account({"a.example", "b.example"}, "user", password), server.url());
    const std::string out = written(report, secrets);
    EXPECT_EQ(out.find('*'), std::string::npos) << password << ": " << out;
    EXPECT_EQ(out.find("weird reply"), std::string::npos) << password << ": " << out;
    EXPECT_NE(out.find("a.example: the service's answer is left out here"), std::string::npos)
        << password << ": " << out;
  }
}

TEST(SafeLine, MaskingCoversEveryStoredForm) {
  struct Case {
    std::string secret;
    std::string line;
    std::string out;
  };
  // A secret is matched whole, trimmed, percent-encoded with either case of hex digits, with "+"
  // for blanks, and by its pieces between line ends. From "pa\r\nss-word" the piece "ss-word" is
  // masked, while "pa" has only two bytes and stays. "pass\rword" gets one mask, not one for each
  // piece. The mask is eight stars whatever the length, so it does not show how long the secret
  // is.
  const Case cases[] = {
      {"geheim-123", "error (geheim-123) here", "error (********) here"},
      {"pass\rword", "got pass\rword back", "got ******** back"},
      {"pa\r\nss-word", "got pa and ss-word", "got pa and ********"},  // short pieces stay
      {"trailing ", "said trailing", "said ********"},
      {"a b/c", "url a%20b%2Fc and a%20b%2fc", "url ******** and ********"},
      {"ab cd ef gh", "form ab+cd+ef+gh and ab+cd+ef+gh%2F", "form ******** and ********%2F"},
      {"abc", "abc stays: too short to mask", "abc stays: too short to mask"},
  };
  for (const Case& c : cases) {
    Secrets secrets;
    secrets.add(c.secret);
    EXPECT_EQ(secrets.mask(c.line), c.out) << escape_controls(c.secret);
    EXPECT_EQ(safe_line(c.line, secrets), escape_controls(c.out)) << escape_controls(c.secret);
  }
}

// Escapes write new text: a secret must not be spelled out by them either.
TEST(SafeLine, NoEscapeSpellsASecretOut) {
  struct Case {
    std::string secret;
    std::string line;
    std::string written;
  };
  // In the first row the bytes NUL, blank, NUL escape to \x00 \x00, where the secret 0 \x0 appears
  // though the raw line did not hold it; masking must therefore also look at the escaped text. The
  // last row types the escape out as characters, and that spelling counts as the secret too. The
  // literals are split after \x1b because the hex escape would otherwise swallow the "cd".
  const Case cases[] = {
      {"0 \\x0", "\0 \0"s, "\\x0********0"},
      {"ab\x1b"
       "cd",
       "raw ab\x1b"
       "cd",
       "raw ********"},
      {"ab\x1b"
       "cd",
       "typed ab\\x1bcd", "typed ********"},
  };
  for (const Case& c : cases) {
    Secrets secrets;
    secrets.add(c.secret);
    EXPECT_EQ(safe_line(c.line, secrets), c.written) << escape_controls(c.secret);
  }
}

}  // namespace
}  // namespace velmora
