// The whole update against a feed on loopback: a manifest and a signed "new
// executable" (a small script) served by a local HTTP server, installed over
// a copy in a temporary folder, never over a program of the build.
#include "velmoran/app/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "minisign_keys.h"
#include "support/loopback_server.h"
#include "velmoran/app/updater/minisign.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app::updater {
namespace {

using testing::MinisignKey;
using testing::read_whole;
using testing::write_whole;
using velmoran::testing::BodyFraming;
using velmoran::testing::BodyPiece;
using velmoran::testing::LoopbackServer;
using velmoran::testing::ScriptedResponse;
using velmoran::testing::TempDir;
using Kind = DownloadEvent::Kind;

// The copy's content before any update. Every refused update must leave exactly this.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho 'Velmoran Studio 0.8.0'\n";
// The request target expected from settings_for_feed with version 0.8.0 on this platform. It also
// appears in the plain-HTTP refusal.
constexpr std::string_view kFeedPath = "/api/updater/linux/x86_64/0.8.0";

// 20049 bytes in all, so download_of splits it into four 4096-byte pieces and one of 3665.
std::string new_program() {
  // Long enough to arrive in several pieces.
  return "#!/bin/sh\necho 'Velmoran Studio 0.9.0'\nexit 0\n# " + std::string(20000, 'p') + "\n";
}

// Unlike the manifest tests' helper, this one varies the version, url and signature, always under
// linux-x86_64.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  json::Json platforms{{"linux-x86_64", {{"url", url}, {"signature", signature}}}};
  return json::Json{{"version", version},
                    {"notes", "Faster start-up."},
                    {"pub_date", "2026-12-01T10:00:00Z"},
                    {"platforms", platforms}}
      .dump();
}

// The body in pieces of 4096 bytes, framed as asked.
ScriptedResponse download_of(std::string_view bytes, BodyFraming framing) {
  // The last piece holds whatever is left, and empty input gives no pieces. Every piece is sent
  // without delay.
  std::vector<BodyPiece> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += 4096) {
    pieces.push_back({std::string(bytes.substr(at, 4096)), std::chrono::milliseconds(0)});
  }
  return ScriptedResponse::with_pieces(200, {}, std::move(pieces), framing);
}

// Runs the path through the shell and collects its standard output; if popen fails the result is
// empty.
std::string run_program(const std::filesystem::path& program) {
  std::FILE* pipe = ::popen(("'" + program.string() + "'").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    output += buffer;
  ::pclose(pipe);
  return output;
}

// Keeps the permission, setuid, setgid and sticky bits. If stat fails, the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Two keys per suite, one to sign real releases and one whose signatures must be refused.
  static void SetUpTestSuite() {
    release_key_ = new MinisignKey("release");
    other_key_ = new MinisignKey("other");
  }
  static void TearDownTestSuite() {
    delete release_key_;
    delete other_key_;
  }

  // Each test starts from the old program at mode 0750 in a fresh folder. allow_http is needed
  // because the loopback server speaks plain HTTP.
  void SetUp() override {
    write_whole(target_, kOldProgram);
    std::filesystem::permissions(target_, std::filesystem::perms(0750));
    settings_ = settings_for_feed(server_.url(""), release_key_->public_file(), "0.8.0");
    settings_.allow_http = true;
  }

  // Serves a manifest offering `version`, signed as given.
  void serve_manifest(std::string_view version, std::string_view signature) {
    server_.push(ScriptedResponse::text(
        200, manifest(version, server_.url("/download/velmoran-studio"), signature)));
  }

  // Serves a 0.9.0 manifest and runs the check. The two EXPECTs report the reason before value()
  // fails on a missing update.
  FoundUpdate found_update(std::string_view signature) {
    serve_manifest("0.9.0", signature);
    auto found = check_for_update(settings_, *http_, token_);
    EXPECT_TRUE(found.has_value()) << found.error().message;
    EXPECT_TRUE(found.has_value() && found->has_value());
    return found.value().value();
  }

  // Records every DownloadEvent in events_, in the order the callback receives them.
  UpdateResult<void> install(const FoundUpdate& update) {
    return download_and_install(
        settings_, *http_, update, target_,
        [this](const DownloadEvent& event) { events_.push_back(event); }, token_);
  }

  // The directory count of 1 also shows that a refused install left no temporary file next to the
  // target.
  void expect_target_untouched() {
    EXPECT_EQ(read_whole(target_), kOldProgram);
    EXPECT_EQ(mode_of(target_), 0750u);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
  }

  static inline MinisignKey* release_key_ = nullptr;
  static inline MinisignKey* other_key_ = nullptr;
  LoopbackServer server_;
  std::shared_ptr<llm::HttpClient> http_ =
      llm::HttpClient::create({std::chrono::seconds(10), std::chrono::seconds(10)}).value();
  CancellationToken token_;
  TempDir folder_;
  // Depends on folder_, which is declared above and therefore built first.
  std::filesystem::path target_ = folder_ / "velmoran-studio";
  UpdaterSettings settings_;
  std::vector<DownloadEvent> events_;
};

TEST_F(UpdaterTest, AGoodUpdateIsFoundVerifiedAndInstalledOverTheCopyKeepingItsMode) {
  const std::string program = new_program();
  const FoundUpdate update = found_update(release_key_->sign(program));
  EXPECT_EQ(update.version, "0.9.0");
  EXPECT_EQ(update.current_version, "0.8.0");
  EXPECT_EQ(update.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(update.body, "Faster start-up.");
  // The check makes exactly one request, a GET of the feed path, and downloads nothing yet.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].target, kFeedPath);

  server_.push(download_of(program, BodyFraming::ContentLength));
  const auto installed = install(update);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  // The second request goes to the url named in the manifest.
  EXPECT_EQ(server_.requests().at(1).target, "/download/velmoran-studio");

  // Started with the length, a Progress per piece adding up to it, Finished.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front().kind, Kind::Started);
  EXPECT_EQ(events_.front().content_length, program.size());
  EXPECT_EQ(events_.back().kind, Kind::Finished);
  std::uint64_t received = 0;
  // Every event between the first and the last must be Progress, and their lengths must add up to
  // the full program size.
  for (std::size_t index = 1; index + 1 < events_.size(); ++index) {
    EXPECT_EQ(events_[index].kind, Kind::Progress);
    EXPECT_GT(events_[index].chunk_length, 0u);
    received += events_[index].chunk_length;
  }
  EXPECT_EQ(received, program.size());

  EXPECT_EQ(read_whole(target_), program);
  EXPECT_EQ(mode_of(target_), 0750u);
  EXPECT_EQ(run_program(target_), "Velmoran Studio 0.9.0\n");
  // The download is not left beside the target after the replacement.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}

TEST_F(UpdaterTest, ALegacySignatureAndADownloadWithoutLengthInstallToo) {
  const std::string program = new_program();
  const FoundUpdate update = found_update(release_key_->sign(program, /*legacy=*/true));
  server_.push(download_of(program, BodyFraming::Chunked));
  const auto installed = install(update);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  ASSERT_FALSE(events_.empty());
  // Chunked framing sends no Content-Length, so Started carries no length.
  EXPECT_EQ(events_.front().content_length, std::nullopt);
  EXPECT_EQ(read_whole(target_), program);
}

TEST_F(UpdaterTest, WithoutAFeedOrAKeyTheCheckAnswersNoUpdateAndFetchesNothing) {
  // An empty feed url or an empty key means no update, not an error, and the server sees no
  // request.
  for (const UpdaterSettings& settings :
       {settings_for_feed("", release_key_->public_file(), "0.8.0"),
        settings_for_feed(server_.url(""), "", "0.8.0")}) {
    auto found = check_for_update(settings, *http_, token_);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, std::nullopt);
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(UpdaterTest, PlainHttpIsRefusedUnlessAllowed) {
  // Refused before anything is sent; the message holds the full feed URL, built from the server
  // URL and kFeedPath.
  settings_.allow_http = false;
  auto found = check_for_update(settings_, *http_, token_);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message,
            fill_placeholders(kNotHttps, {server_.url(std::string(kFeedPath))}));
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(UpdaterTest, ChecksThatFindNothingOrFail) {
  const std::string signature = release_key_->sign(new_program());
  const std::string url = server_.url("/download/velmoran-studio");
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool fails;
    std::string error;  // exact, or empty for "starts with kInvalidManifest"
  };
  // Versions that are not newer (older, equal, or a pre-release of 0.8.0, which ranks below it)
  // and a 204 answer all mean no update. The other rows fail.
  const Case cases[] = {
      {"older version", ScriptedResponse::text(200, manifest("0.7.9", url, signature)), false, ""},
      {"same version", ScriptedResponse::text(200, manifest("0.8.0", url, signature)), false, ""},
      {"pre-release of the same version",
       ScriptedResponse::text(200, manifest("0.8.0-rc.1", url, signature)), false, ""},
      {"nothing new", ScriptedResponse::text(204, ""), false, ""},
      {"not JSON", ScriptedResponse::text(200, "<html>maintenance</html>"), true, ""},
      {"lacks this platform",
       ScriptedResponse::text(200, R"({"version":"0.9.0","platforms":{"darwin-aarch64":{}}})"),
       true,
       fill_placeholders(kInvalidManifest, {fill_placeholders(kNoPlatformEntry, {kPlatformKey})})},
      {"server error", ScriptedResponse::text(500, "oops"), true,
       fill_placeholders(kFeedStatus, {"500"})},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // One scripted answer is pushed per row, just before the check that reads it.
    server_.push(row.answer);
    auto found = check_for_update(settings_, *http_, token_);
    if (!row.fails) {
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_EQ(*found, std::nullopt);
    } else if (row.error.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_TRUE(found.error().message.starts_with(fill_placeholders(kInvalidManifest, {""})))
          << found.error().message;
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message, row.error);
    }
  }
  // Neither a found nothing nor a failed check touches the executable.
  expect_target_untouched();
}

TEST_F(UpdaterTest, BadDownloadsAreRefusedAndTheExecutableStaysAsItWas) {
  const std::string program = new_program();
  const std::string signature = release_key_->sign(program);
  std::string tampered = program;
  // Changes one byte inside the echo line, so the length stays the same but the signature no
  // longer matches.
  tampered[30] = 'X';
  auto cut = download_of(program, BodyFraming::ContentLength);
  // The response is broken off part-way, so the error is checked only by its kDownloadFailed
  // prefix.
  cut.cut = true;
  const PublicKey trusted = parse_public_key(release_key_->public_file()).value();
  const PublicKey other = parse_public_key(other_key_->public_file()).value();
  struct Case {
    const char* name;
    std::string signature;
    ScriptedResponse download;
    std::string error;  // exact, or the start of the text when `prefix`
    bool prefix = false;
    // Rows keep the default cap except the two size rows, which set it to 1000.
    std::uint64_t cap = kMaxUpdateBytes;
  };
  const Case cases[] = {
      {"signed by another key", other_key_->sign(program),
       download_of(program, BodyFraming::ContentLength),
       fill_placeholders(kSignedByAnotherKey,
                         {key_id_text(other.key_id), key_id_text(trusted.key_id)})},
      {"tampered file", signature, download_of(tampered, BodyFraming::ContentLength),
       std::string(kSignatureMismatch)},
      {"truncated file", signature,
       download_of(program.substr(0, program.size() / 2), BodyFraming::ContentLength),
       std::string(kSignatureMismatch)},
      {"download broken off", signature, cut, fill_placeholders(kDownloadFailed, {""}), true},
      {"missing download", signature, ScriptedResponse::text(404, "no"),
       fill_placeholders(kDownloadStatus, {"404"})},
      {"larger than the cap", signature, download_of(program, BodyFraming::Chunked),
       fill_placeholders(kDownloadTooLarge, {"1000"}), false, 1000},
      {"announced larger than the cap", signature, download_of(program, BodyFraming::ContentLength),
       fill_placeholders(kDownloadTooLarge, {"1000"}), false, 1000},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The check runs under the default cap. The row's cap takes effect only for the download that
    // follows.
    settings_.max_update_bytes = kMaxUpdateBytes;
    const FoundUpdate update = found_update(row.signature);
    settings_.max_update_bytes = row.cap;
    server_.push(row.download);
    const auto installed = install(update);
    ASSERT_FALSE(installed.has_value());
    if (row.prefix) {
      EXPECT_TRUE(installed.error().message.starts_with(row.error)) << installed.error().message;
    } else {
      EXPECT_EQ(installed.error().message, row.error);
    }
    expect_target_untouched();
  }
}

// Runs `body` as an unprivileged user when the test runs as root (whose
// rights would cover any file), else as ourselves; its exit status.
int exit_status_as_unprivileged(const std::function<int()>& body) {
  // The child switches to uid and gid 65534 only when running as root. It sets the gid first
  // because after dropping the uid it could not change it. It exits 99 if the switch fails and
  // otherwise exits with body's result. A child ended by a signal gives -1.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(UpdaterTest, AnExecutableTheUserMayNotReplaceIsRefusedBeforeAnythingIsFetched) {
  // Readable for everyone, writable only by its owner (root, or ourselves
  // after taking the folder's write right away).
  std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
  // As root, the file and folder stay owned by root, so after the switch to 65534 neither is
  // writable.
  std::filesystem::permissions(target_, std::filesystem::perms(0755));
  // Without root we own both, so the write rights are removed by hand.
  if (::geteuid() != 0) {
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(0555));
    std::filesystem::permissions(target_, std::filesystem::perms(0555));
  }
  FoundUpdate update;
  update.version = "0.9.0";
  // Built by hand with no check, so the request count stays at zero unless install fetches
  // something.
  update.release = {server_.url("/download/velmoran-studio"), release_key_->sign(new_program())};
  const std::string expected = fill_placeholders(kNotWritable, {target_.string()});
  // 0 means the expected refusal, 1 an install that succeeded, and 2 some other error. 99 comes
  // from a failed user switch.
  const int status = exit_status_as_unprivileged([&] {
    const auto installed = install(update);
    if (installed.has_value()) return 1;
    return installed.error().message == expected ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server_.requests().size(), 0u);
  // Gives the folder back its owner's write right, which the non-root branch took away.
  std::filesystem::permissions(folder_.path(), std::filesystem::perms(0700));
  EXPECT_EQ(read_whole(target_), kOldProgram);
}

// Calls replace_executable directly for three modes on the same path. Each run must leave the new
// content, the old mode and no other file in the folder.
TEST(ReplaceExecutableTest, ReplacesAtomicallyKeepingTheMode) {
  TempDir folder;
  for (const mode_t mode : {0700u, 0755u, 0750u}) {
    SCOPED_TRACE(mode);
    const auto target = folder / "program";
    write_whole(target, "old");
    std::filesystem::permissions(target, std::filesystem::perms(mode));
    const auto replaced = replace_executable(target, "#!/bin/sh\necho new\n");
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
    EXPECT_EQ(read_whole(target), "#!/bin/sh\necho new\n");
    EXPECT_EQ(mode_of(target), mode);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
  }
}

}  // namespace
}  // namespace velmoran::app::updater
