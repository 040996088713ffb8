// qdxssltrust as a black box against a loopback TLS server of the test's own,
// with certificates made by the test.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"
#include "tls_test_server.h"
#include "vesl_testutil.h"

using testsupport::RunResult;
using testsupport::TempDir;
using vesl_test::openssl;
using vesl_test::TlsTestServer;

namespace {

using testsupport::exists;

RunResult run_tool(const std::string &args, const std::string &input = "") {
  return testsupport::run_shell(std::string(QDXSSLTRUST_PATH) + " " + args, input);
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The seven lines the tool prints for a certificate file at index idx.
std::string listing(const std::string &pem_file, int idx) {
  auto field = [&](const std::string &opt) {
    std::string out = openssl("x509 -in " + pem_file + " -noout " + opt).out;
    out = out.substr(out.find('=') + 1);
    return out.substr(0, out.find('\n'));
  };
  std::string fp;
  for (char c : field("-fingerprint -sha1"))
    if (isxdigit(static_cast<unsigned char>(c))) fp += static_cast<char>(tolower(c));
  auto oneline = [&](const std::string &which) {
    // OpenSSL's one-line name form: /type=value...
    std::string out = openssl("x509 -in " + pem_file + " -noout -" + which + " -nameopt compat").out;
    out = out.substr(out.find('=') + 1);
    return out.substr(0, out.find('\n'));
  };
  return "\tidx: " + std::to_string(idx) + "\n\tsubject: " + oneline("subject") + "\n\tissuer: " + oneline("issuer") +
         "\n\tValidity Not Before: " + field("-startdate") + "\n\tValidity Not After: " + field("-enddate") +
         "\n\tfinger print sha1: " + fp + "\n\tsigning algorithm: 1010\n";
}

class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    pki_ = new vesl_test::Pki(vesl_test::make_pki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static std::string file(const std::string &name) { return pki_->file(name); }
  std::string url(const TlsTestServer &s, const std::string &host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(s.port());
  }

  static TempDir *dir_;
  static vesl_test::Pki *pki_;
  TempDir tmp;
};
TempDir *TrustTest::dir_ = nullptr;
vesl_test::Pki *TrustTest::pki_ = nullptr;

}  // namespace

TEST_F(TrustTest, ListsAndStoresTheServersChain) {
  TlsTestServer server(file("chain.pem"), file("leaf.key"));
  ASSERT_TRUE(server.ok());
  const std::string out = tmp / "trusted.pem";
  RunResult r = run_tool("-q -c " + out + " -u " + url(server));
  ASSERT_EQ(0, r.status) << r.err;
  testsupport::write_file(tmp / "leaf.pem", pki_->leaf_cert);
  testsupport::write_file(tmp / "inter.pem", pki_->inter_cert);
  testsupport::write_file(tmp / "root.pem", pki_->root_cert);
  const std::string expect =
      "Fetching server's CA certificate chain / server certificate (if CA is not available)...\n"
      "\nInformation of the cert chain received from SSL server:\n\n" +
      listing(tmp / "leaf.pem", 0) + listing(tmp / "inter.pem", 1) + listing(tmp / "root.pem", 2) +
      "Https certificate is saved into certfile [" + out + "].\n";
  EXPECT_EQ(expect, r.out);
  EXPECT_EQ(pki_->leaf_cert + pki_->inter_cert + pki_->root_cert, testsupport::read_file(out));
  EXPECT_EQ("", r.err);

  // -b prints the stored file the same way.
  RunResult b = run_tool("-b -c " + out);
  EXPECT_EQ(0, b.status) << b.err;
  EXPECT_EQ(listing(tmp / "leaf.pem", 0) + listing(tmp / "inter.pem", 1) + listing(tmp / "root.pem", 2), b.out);
}

TEST_F(TrustTest, OnlyYesAccepts) {
  TlsTestServer server(file("chain.pem"), file("leaf.key"));
  ASSERT_TRUE(server.ok());
  const char *prompt = "\nDo you trust this certificate(s) entity based on above information? [yes]/[no]:\n";
  struct Case {
    const char *answer;
    bool accepted;
  } cases[] = {{"yes\n", true}, {"YES\n", false}, {"y\n", false}, {"yes \n", false},
               {"no\n", false}, {"", false},      {"yes", false}, {"yesyes\n", false}};
  for (const Case &c : cases) {
    const std::string out = tmp / "answer.pem";
    unlink(out.c_str());
    RunResult r = run_tool("-c " + out + " -u " + url(server), c.answer);
    EXPECT_EQ(0, r.status) << c.answer << r.err;
    EXPECT_TRUE(contains(r.out, prompt)) << c.answer;
    EXPECT_EQ(c.accepted, exists(out)) << "answer [" << c.answer << "]";
    EXPECT_EQ(!c.accepted, contains(r.out, "Trust relationship is cancelled.\n")) << c.answer;
  }
}

TEST_F(TrustTest, VerboseAndSilent) {
  TlsTestServer server(file("chain.pem"), file("leaf.key"));
  ASSERT_TRUE(server.ok());
  const std::string out = tmp / "v.pem";
  RunResult r = run_tool("-v -q -c " + out + " -u " + url(server));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("Connecting to https url [" + url(server) +
                           "]\n"
                           "File path to store CAcert/servercert [" +
                           out +
                           "]\n"
                           "Silent mode is on, received certificates will be automatically accepted!\n"));
  EXPECT_FALSE(contains(r.out, "Do you trust"));
  EXPECT_TRUE(exists(out));

  RunResult v = run_tool("-v -c " + out + " -u " + url(server), "no\n");
  EXPECT_TRUE(contains(v.out, "Connecting to https url"));
  EXPECT_FALSE(contains(v.out, "Silent mode"));
}

TEST_F(TrustTest, UrlForms) {
  TlsTestServer v4(file("chain.pem"), file("leaf.key"));
  TlsTestServer v6(file("chain.pem"), file("leaf.key"), "::1");
  ASSERT_TRUE(v4.ok());
  ASSERT_TRUE(v6.ok());
  const std::string out = tmp / "u.pem";
  const std::string ok_urls[] = {
      url(v4) + "/index.html",
      "HTTPS://127.0.0.1:" + std::to_string(v4.port()),
      "https://[::1]:" + std::to_string(v6.port()) + "/",
      // The port is handed on as 16 bits: 65536 more reaches the same port.
      "https://127.0.0.1:" + std::to_string(v4.port() + 65536),
  };
  for (const std::string &u : ok_urls) {
    RunResult r = run_tool("-q -c " + out + " -u " + u);
    EXPECT_EQ(0, r.status) << u << "\n" << r.err;
  }
  struct Bad {
    std::string args;
    const char *message;
  } bad[] = {
      {"-q -c " + out + " -u http://127.0.0.1:" + std::to_string(v4.port()),
       "Must specify a https url with https:// prefix.\n"},
      {"-q -c " + out, "Must specify a https url to pull CA certificate/server's certificate.\n"},
      {"-q -u " + url(v4), "Must provide a certificate file path (to be created).\n"},
      {"-q -c '' -u " + url(v4), "Must provide a certificate file path (to be created).\n"},
  };
  for (const Bad &b : bad) {
    RunResult r = run_tool(b.args);
    EXPECT_EQ(1, r.status) << b.args;
    EXPECT_TRUE(contains(r.err, b.message)) << b.args << "\n" << r.err;
  }
}

TEST_F(TrustTest, UsageText) {
  for (const char *args : {"-h", "-h x", "-x", "-c"}) {
    RunResult r = run_tool(args);
    EXPECT_EQ(1, r.status) << args;
    EXPECT_EQ(0u, r.err.find("\nSynopsis: Pull https server's CA(certificate authority) certificate")) << args;
    EXPECT_TRUE(contains(r.err, "\nUsage: qdxssltrust [options]\n")) << args;
    EXPECT_TRUE(contains(r.err, "\t-h \tfor help\n")) << args;
    EXPECT_TRUE(contains(r.err, "\n\tqdxssltrust -c ./cacert.txt -u https://")) << args;
  }
}

TEST_F(TrustTest, FetchFailures) {
  const std::string out = tmp / "f.pem";
  RunResult closed = run_tool("-q -c " + out + " -u https://127.0.0.1:" + std::to_string(vesl_test::closed_port()));
  EXPECT_EQ(1, closed.status);
  EXPECT_TRUE(contains(closed.err, "Unable to retrieve certificate(s) from host '127.0.0.1'")) << closed.err;

  // A peer that closes during the handshake: one line with an id that names
  // the host and the port.
  TlsTestServer closing(file("chain.pem"), file("leaf.key"), "127.0.0.1", TlsTestServer::Mode::close_now);
  ASSERT_TRUE(closing.ok());
  RunResult early = run_tool("-q -c " + out + " -u " + url(closing));
  EXPECT_EQ(1, early.status);
  const std::string from = "164311:qdxssltrust: Unable to retrieve certificate(s) from host '127.0.0.1' and port '" +
                           std::to_string(closing.port()) + "': ";
  EXPECT_EQ(0u, early.err.find(from)) << early.err;
  EXPECT_EQ(1, std::count(early.err.begin(), early.err.end(), '\n')) << early.err;
  EXPECT_EQ('\n', early.err.back()) << early.err;
  EXPECT_FALSE(exists(out));
}

TEST_F(TrustTest, PrintModeFailures) {
  RunResult missing = run_tool("-b -c " + tmp / "none.pem");
  EXPECT_EQ(1, missing.status);
  EXPECT_TRUE(contains(missing.out,
                       "Could not stat the certificate file " + tmp / "none.pem" + ": " + strerror(ENOENT) + "\n"));
  EXPECT_TRUE(
      contains(missing.err, "Could not load certificate data from the cacert file " + tmp / "none.pem" + ".\n"));

  testsupport::write_file(tmp / "junk.pem", "not a certificate\n");
  RunResult junk = run_tool("-b -c " + tmp / "junk.pem");
  EXPECT_EQ(1, junk.status);
  EXPECT_NE("", junk.err);

  // What is not a regular file, or is larger than a fetched chain may be, is
  // refused without reading: a FIFO nobody writes, a link to it, a directory,
  // a device that never ends and a certificate padded past 204800 bytes.
  ASSERT_EQ(0, mkfifo((tmp / "fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink((tmp / "fifo").c_str(), (tmp / "fifo-link").c_str()));
  testsupport::write_file(tmp / "big.pem", pki_->leaf_cert + std::string(204800, '#') + "\n");
  struct Case {
    std::string file, line;
  } cases[] = {
      {tmp / "fifo", "Could not open file " + tmp / "fifo" + ": not a regular file\n"},
      {tmp / "fifo-link", "Could not open file " + tmp / "fifo-link" + ": not a regular file\n"},
      {tmp.path(), "Could not open file " + tmp.path() + ": not a regular file\n"},
      {"/dev/zero", "Could not open file /dev/zero: not a regular file\n"},
      {tmp / "big.pem", "File read error: the file is larger than 204800 bytes\n"},
  };
  for (const Case &c : cases) {
    // A tool that waits on the FIFO is ended after a while.
    RunResult r = testsupport::run_shell("timeout 20 " + std::string(QDXSSLTRUST_PATH) + " -b -c " + c.file);
    EXPECT_EQ(1, r.status) << c.file;
    EXPECT_EQ(c.line, r.out) << c.file;
    EXPECT_TRUE(contains(r.err, "Could not load certificate data from the cacert file " + c.file + ".\n"))
        << c.file << "\n"
        << r.err;
  }

  // A certificate file of the caller's, reached through the caller's link,
  // is read.
  testsupport::write_file(tmp / "leaf.pem", pki_->leaf_cert);
  ASSERT_EQ(0, symlink("leaf.pem", (tmp / "own-link").c_str()));
  RunResult own = run_tool("-b -c " + tmp / "own-link");
  EXPECT_EQ(0, own.status) << own.out << own.err;
  EXPECT_EQ(listing(tmp / "leaf.pem", 0), own.out);
}

TEST_F(TrustTest, PrintModeSaysWhatItSkipped) {
  // Text after the first certificate that cannot be read, and certificates
  // after the twentieth, are named on standard error; the listing and the
  // exit status stay those of the part that was read.
  testsupport::write_file(tmp / "leaf.pem", pki_->leaf_cert);
  const std::string cut = pki_->inter_cert.substr(0, pki_->inter_cert.size() / 2);
  std::string damaged = pki_->inter_cert;
  damaged.replace(damaged.find("MII"), 3, "M!I");
  std::string many;
  for (int i = 0; i < 21; ++i) many += pki_->leaf_cert;
  const std::string after_first =
      "Warning: the certificate text after certificate 0 cannot be read (damaged or cut off) and was "
      "skipped.\n";
  struct Case {
    const char *name;
    std::string text;
    int listed;
    std::string warning;
  } cases[] = {
      {"cut", pki_->leaf_cert + cut, 1, after_first},
      {"damaged", pki_->leaf_cert + damaged + pki_->root_cert, 1, after_first},
      {"many", many, 20,
       "Warning: a chain holds at most 20 certificates; the certificates after the 20th were skipped.\n"},
      {"whole", pki_->leaf_cert + "trailing words\n", 1, ""},
  };
  const std::string first = listing(tmp / "leaf.pem", 0).substr(strlen("\tidx: 0\n"));
  for (const Case &c : cases) {
    testsupport::write_file(tmp / c.name, c.text);
    RunResult r = run_tool("-b -c " + tmp / c.name);
    EXPECT_EQ(0, r.status) << c.name << r.err;
    std::string expect;
    for (int i = 0; i < c.listed; ++i) expect += "\tidx: " + std::to_string(i) + "\n" + first;
    EXPECT_EQ(expect, r.out) << c.name;
    EXPECT_EQ(c.warning, r.err) << c.name;
  }
}

TEST_F(TrustTest, UnsupportedSignaturesAreNamed) {
  // Certificates signed with ECDSA, RSA-PSS or SHA-384 are refused, with the
  // message id, the position and the algorithm, in both modes.
  struct Case {
    const char *name, *options, *algorithm;
  } cases[] = {
      {"ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "ecdsa-with-SHA256"},
      {"pss", "-newkey rsa:2048 -sigopt rsa_padding_mode:pss -sha256", "rsassaPss with SHA256"},
      {"sha384", "-newkey rsa:2048 -sha384", "sha384WithRSAEncryption"},
  };
  for (const Case &c : cases) {
    const std::string key = tmp / (std::string(c.name) + ".key"), cert = tmp / (std::string(c.name) + ".pem");
    openssl(std::string("req -x509 -nodes -days 2 -subj /CN=localhost ") + c.options + " -keyout " + key + " -out " +
            cert);
    const std::string refusal = "167366:qdxssltrust: Unsupported signing algorithm used in the certificate at depth ";
    RunResult b = run_tool("-b -c " + cert);
    EXPECT_EQ(1, b.status) << c.name;
    EXPECT_EQ(refusal + "0: " + c.algorithm + ".\n", b.err) << c.name;

    TlsTestServer server(cert, key);
    ASSERT_TRUE(server.ok()) << c.name;
    RunResult r = run_tool("-q -c " + tmp / "out.pem" + " -u " + url(server));
    EXPECT_EQ(1, r.status) << c.name;
    EXPECT_EQ(refusal + "0: " + c.algorithm + ".\n", r.err) << c.name;
    EXPECT_FALSE(exists(tmp / "out.pem")) << c.name;
  }

  // A root signed with SHA-384 above an RSA SHA-256 leaf: depth 1 is named,
  // in the fetched chain as in the text.
  const std::string d = tmp.path() + "/";
  openssl("req -x509 -nodes -days 2 -sha384 -newkey rsa:2048 -subj /CN=Root384 -keyout " + d + "r.key -out " + d +
          "r.pem -addext basicConstraints=critical,CA:true");
  openssl("req -nodes -newkey rsa:2048 -subj /CN=localhost -keyout " + d + "l.key -out " + d + "l.csr");
  openssl("x509 -req -days 2 -sha256 -in " + d + "l.csr -CA " + d + "r.pem -CAkey " + d + "r.key -set_serial 7 -out " +
          d + "l.pem");
  testsupport::write_file(d + "lr.pem", testsupport::read_file(d + "l.pem") + testsupport::read_file(d + "r.pem"));
  const std::string at_root = "at depth 1: sha384WithRSAEncryption.\n";
  RunResult b = run_tool("-b -c " + d + "lr.pem");
  EXPECT_EQ(1, b.status);
  EXPECT_TRUE(contains(b.err, at_root)) << b.err;
  TlsTestServer chained(d + "lr.pem", d + "l.key");
  ASSERT_TRUE(chained.ok());
  RunResult r = run_tool("-q -c " + tmp / "out.pem" + " -u " + url(chained));
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.err, at_root)) << r.err;
}

TEST_F(TrustTest, TrustFileThroughALinkAndItsMode) {
  TlsTestServer server(file("chain.pem"), file("leaf.key"));
  ASSERT_TRUE(server.ok());
  const std::string chain = pki_->leaf_cert + pki_->inter_cert + pki_->root_cert;
  // A link at the path is followed to its final target, which is replaced
  // and keeps its mode; the links stay. A link to nothing yet makes the file.
  ASSERT_EQ(0, mkdir((tmp / "certs").c_str(), 0755));
  testsupport::write_file(tmp / "certs/target.pem", "old\n");
  ASSERT_EQ(0, chmod((tmp / "certs/target.pem").c_str(), 0640));
  ASSERT_EQ(0, symlink("target.pem", (tmp / "certs/inner").c_str()));
  ASSERT_EQ(0, symlink("certs/inner", (tmp / "outer").c_str()));
  ASSERT_EQ(0, symlink("later.pem", (tmp / "dangling").c_str()));
  for (const char *name : {"outer", "dangling"}) {
    RunResult r = testsupport::run_shell("umask 000; " + std::string(QDXSSLTRUST_PATH) + " -q -c " + tmp / name +
                                         " -u " + url(server));
    EXPECT_EQ(0, r.status) << name << r.err;
    struct stat st;
    ASSERT_EQ(0, lstat((tmp / name).c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  EXPECT_EQ(chain, testsupport::read_file(tmp / "certs/target.pem"));
  EXPECT_EQ(0640u, testsupport::mode_of(tmp / "certs/target.pem"));
  EXPECT_EQ(chain, testsupport::read_file(tmp / "later.pem"));
  EXPECT_EQ(0644u, testsupport::mode_of(tmp / "later.pem"));  // new, under umask 000

  // A new file is never writable by others, whatever the umask; a tighter
  // umask still applies.
  for (const auto &[mask, mode] : {std::pair{"000", 0644u}, std::pair{"022", 0644u}, std::pair{"077", 0600u}}) {
    const std::string out = tmp / (std::string("new") + mask + ".pem");
    RunResult r = testsupport::run_shell(std::string("umask ") + mask + "; " + QDXSSLTRUST_PATH + " -q -c " + out +
                                         " -u " + url(server));
    EXPECT_EQ(0, r.status) << mask << r.err;
    EXPECT_EQ(mode, testsupport::mode_of(out)) << mask;
  }

  RunResult nodir = run_tool("-q -c " + tmp / "no/such/dir.pem" + " -u " + url(server));
  EXPECT_EQ(1, nodir.status);
  EXPECT_TRUE(contains(nodir.err, "Failed to open cert store file " + tmp / "no/such/dir.pem")) << nodir.err;
}

TEST_F(TrustTest, OnlyARegularFileIsReplaced) {
  // A FIFO, a link to one, a directory and (as root) a device node at the
  // path are refused and stay as they were: the file is never swapped for
  // something else under a name that other programs use as a device or a
  // pipe. Nothing is left beside them.
  TlsTestServer server(file("chain.pem"), file("leaf.key"));
  ASSERT_TRUE(server.ok());
  const std::string d = tmp / "d";
  ASSERT_EQ(0, mkdir(d.c_str(), 0755));
  ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0644));
  ASSERT_EQ(0, symlink("fifo", (d + "/fifo-link").c_str()));
  ASSERT_EQ(0, mkdir((d + "/dir").c_str(), 0755));
  std::vector<std::pair<std::string, mode_t>> cases = {{"fifo", S_IFIFO}, {"fifo-link", S_IFIFO}, {"dir", S_IFDIR}};
  if (geteuid() == 0 && mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    cases.emplace_back("null", S_IFCHR);
  for (const auto &[name, type] : cases) {
    const std::string path = d + "/" + name;
    RunResult r = run_tool("-q -c " + path + " -u " + url(server));
    EXPECT_EQ(1, r.status) << name;
    EXPECT_EQ("141609:qdxssltrust: Failed to open cert store file " + path + "\n", r.err) << name;
    EXPECT_FALSE(contains(r.out, "saved")) << name;
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << name;
    EXPECT_EQ(type, st.st_mode & S_IFMT) << name;
  }
  std::string left = testsupport::run_shell("ls " + d).out;
  EXPECT_EQ(std::string("dir\nfifo\nfifo-link\n") + (cases.size() > 3 ? "null\n" : ""), left);
}

// The cases that need the system's files replaced run in a private mount
// namespace as root.
class TrustRootTest : public TrustTest {};

TEST_F(TrustRootTest, FailedWriteKeepsTheOldFile) {
  SKIP_UNLESS_ROOT();
  const std::string small = tmp / "small";
  ASSERT_EQ(0, mkdir(small.c_str(), 0755));
  RunResult r = testsupport::capture_child([&] {
    // The server's thread starts in the child: a thread running at the fork
    // could hold a lock (the allocator's) that the child then waits for.
    TlsTestServer server(file("chain.pem"), file("leaf.key"));
    if (!server.ok()) return 12;
    const std::string u = url(server);
    if (!testsupport::enter_private_mounts({})) return 10;
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) return 11;
    testsupport::write_file(small + "/trusted.pem", "old\n");
    {
      std::ofstream fill(small + "/fill");
      std::string block(4096, 'x');
      while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
      }
    }
    RunResult t = run_tool("-q -c " + small + "/trusted.pem -u " + u);
    fprintf(stderr, "%s", t.err.c_str());
    if (t.status != 1) return 1;
    if (testsupport::read_file(small + "/trusted.pem") != "old\n") return 2;
    if (!contains(t.err, "Write operation to file " + small + "/trusted.pem failed.")) return 3;
    if (contains(t.out, "saved")) return 4;
    // No temporary file is left behind.
    return system(("test $(ls " + small + " | wc -l) -eq 2").c_str()) == 0 ? 0 : 5;
  });
  EXPECT_EQ(0, r.status) << r.err;
}

TEST_F(TrustRootTest, ReplacedFileKeepsItsOwnerAndMode) {
  SKIP_UNLESS_ROOT();
  TlsTestServer server(file("chain.pem"), file("leaf.key"));
  ASSERT_TRUE(server.ok());
  const std::string out = tmp / "theirs.pem";
  testsupport::write_file(out, "old\n");
  ASSERT_EQ(0, chown(out.c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(out.c_str(), 0600));
  RunResult r = run_tool("-q -c " + out + " -u " + url(server));
  EXPECT_EQ(0, r.status) << r.err;
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(65534u, st.st_gid);
  EXPECT_EQ(pki_->leaf_cert + pki_->inter_cert + pki_->root_cert, testsupport::read_file(out));
}

TEST_F(TrustRootTest, PrintModeRefusesALinkOfAnotherAccount) {
  SKIP_UNLESS_ROOT();
  testsupport::write_file(tmp / "leaf.pem", pki_->leaf_cert);
  const std::string link = tmp / "planted.pem";
  ASSERT_EQ(0, symlink((tmp / "leaf.pem").c_str(), link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), 65534, 65534));
  RunResult r = run_tool("-b -c " + link);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Could not open file " + link + ": a symbolic link owned by another account\n", r.out);
  EXPECT_TRUE(contains(r.err, "Could not load certificate data from the cacert file " + link + ".\n")) << r.err;
}

TEST_F(TrustRootTest, WhatAnotherAccountPlantsIsNotUsed) {
  // In a directory every account may write (sticky, like /tmp), another
  // account plants links at the name root is about to use: one straight to a
  // file of root's, one behind a link of root's own. Neither is read through
  // nor written through, and no temporary file is left beside the target.
  SKIP_UNLESS_ROOT();
  TlsTestServer server(file("chain.pem"), file("leaf.key"));
  ASSERT_TRUE(server.ok());
  const std::string shared = tmp / "shared";
  ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string victim = tmp / "victim.pem";
  testsupport::write_file(victim, pki_->leaf_cert);
  ASSERT_EQ(0, symlink(victim.c_str(), (shared + "/planted.pem").c_str()));
  ASSERT_EQ(0, lchown((shared + "/planted.pem").c_str(), 65534, 65534));
  ASSERT_EQ(0, symlink("planted.pem", (shared + "/mine.pem").c_str()));  // root's own link
  for (const char *name : {"planted.pem", "mine.pem"}) {
    const std::string path = shared + "/" + name;
    RunResult w = run_tool("-q -c " + path + " -u " + url(server));
    EXPECT_EQ(1, w.status) << name;
    EXPECT_TRUE(contains(w.err, "141609:qdxssltrust: Failed to open cert store file " + path + "\n")) << w.err;
    EXPECT_FALSE(contains(w.out, "saved")) << w.out;
    RunResult b = run_tool("-b -c " + path);
    EXPECT_EQ(1, b.status) << name;
    EXPECT_FALSE(contains(b.out, "idx: 0")) << b.out;
    EXPECT_TRUE(contains(b.out, ": a symbolic link owned by another account\n")) << b.out;
  }
  EXPECT_EQ(pki_->leaf_cert, testsupport::read_file(victim));

  // A file planted there is not replaced either: the new file would take
  // the other account's ownership, and that account could then rewrite it.
  const std::string theirs = shared + "/theirs.pem";
  testsupport::write_file(theirs, "old\n", 0666);
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  RunResult w = run_tool("-q -c " + theirs + " -u " + url(server));
  EXPECT_EQ(1, w.status);
  EXPECT_EQ("141609:qdxssltrust: Failed to open cert store file " + theirs + "\n", w.err);
  EXPECT_EQ("old\n", testsupport::read_file(theirs));
  EXPECT_EQ("mine.pem\nplanted.pem\ntheirs.pem\n", testsupport::run_shell("ls " + shared).out);
  EXPECT_EQ("shared\nvictim.pem\n", testsupport::run_shell("ls " + tmp.path()).out);
}

TEST_F(TrustRootTest, UnresolvableHost) {
  SKIP_UNLESS_ROOT();
  char name[256] = "";
  gethostname(name, sizeof name);
  testsupport::write_file(tmp / "hosts", "127.0.0.1 localhost " + std::string(name) + "\n::1 localhost\n");
  testsupport::write_file(tmp / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  RunResult r = testsupport::capture_child([&] {
    if (!testsupport::enter_private_mounts({{tmp / "hosts", "/etc/hosts"}, {tmp / "resolv.conf", "/etc/resolv.conf"}}))
      return 10;
    int failed = 0;
    // An unknown name, and a URL with a path but no port (the path stays in
    // the host name).
    for (const char *u : {"https://no-such-host.invalid:443", "https://localhost/index.html"}) {
      RunResult t = run_tool(std::string("-q -c ") + tmp / "x.pem" + " -u " + u);
      fprintf(stderr, "%s\n", t.err.c_str());
      if (t.status != 1 || !contains(t.err, "Cannot determine the address for host '")) ++failed;
    }
    return failed;
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(contains(r.err, "Cannot determine the address for host 'no-such-host.invalid'")) << r.err;
  EXPECT_TRUE(contains(r.err, "Cannot determine the address for host 'localhost/index.html'")) << r.err;
}

class TrustSlowTest : public TrustTest {};

TEST_F(TrustSlowTest, HandshakeThatNeverCompletesEnds) {
  TlsTestServer silent(file("chain.pem"), file("leaf.key"), "127.0.0.1", TlsTestServer::Mode::silent);
  ASSERT_TRUE(silent.ok());
  RunResult r = run_tool("-q -c " + tmp / "s.pem" + " -u " + url(silent));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("164311:qdxssltrust: Unable to retrieve certificate(s) from host '127.0.0.1' and port '" +
                std::to_string(silent.port()) + "': " + strerror(ETIMEDOUT) + "\n",
            r.err);
  EXPECT_FALSE(exists(tmp / "s.pem"));
}

TEST_F(TrustSlowTest, OneDeadlineForTheWholeFetch) {
  // A name with two addresses that both drop the connection request: the
  // first takes the fetch's 30 seconds, and the second is not tried.
  SKIP_UNLESS_ROOT();
  char name[256] = "";
  gethostname(name, sizeof name);
  testsupport::write_file(tmp / "hosts",
                          "127.0.0.2 two.test\n127.0.0.3 two.test\n127.0.0.1 localhost " + std::string(name) + "\n");
  RunResult r = testsupport::capture_child([&] {
    if (!testsupport::enter_private_mounts({{tmp / "hosts", "/etc/hosts"}})) return 10;
    vesl_test::FullListeners silent({"127.0.0.2", "127.0.0.3"});
    if (!silent.ok()) return 11;
    RunResult t = run_tool("-D 5 -q -c " + tmp / "two.pem" + " -u https://two.test:" + std::to_string(silent.port()));
    fprintf(stderr, "%s", t.err.c_str());
    return t.status;
  });
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(contains(r.err, "Unable to retrieve certificate(s) from host 'two.test'")) << r.err;
  size_t tries = 0;
  for (size_t at = r.err.find("trying 127.0.0."); at != std::string::npos; at = r.err.find("trying 127.0.0.", at + 1))
    ++tries;
  EXPECT_EQ(1u, tries) << r.err;
  EXPECT_FALSE(exists(tmp / "two.pem"));
}
