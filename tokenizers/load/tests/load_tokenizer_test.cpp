// load_tokenizer() places each kind of name with its adapter, and says what
// is wrong with a name it cannot place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "context_governor/load_tokenizer.h"

#ifdef CONTEXT_GOVERNOR_LOAD_HAS_BPE
#include "context_governor/bpe_tokenizer.h"
#endif
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_HTTP
#include "context_governor/server_tokenizer.h"
#endif

namespace Quillon::Core::Orchestration {
namespace {

namespace fs = std::filesystem;

class LoadTokenizer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the fixture's address make the directory distinct per test, so runs in
    // parallel do not share files.
    dir_ = fs::temp_directory_path() /
           ("load_tokenizer_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir_);
    // A rank file with every byte and nothing else: enough to load.
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::ofstream out(dir_ / "cl100k_base.tiktoken");
    for (unsigned b = 0; b < 256; ++b) {
      // Each line holds the base64 of one byte and its rank. For example, b = 65 gives 65 >> 2 =
      // 16 and (65 & 3) << 4 = 16, both 'Q', so the line is "QQ== 65".
      out << kDigits[b >> 2] << kDigits[(b & 3) << 4] << "== " << b << "\n";
    }
  }
  // Removes the whole tree, including copies that tests make inside it.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

#ifdef CONTEXT_GOVERNOR_LOAD_HAS_BPE
// A direct path, "encoding:path", two model names (one dated) and a bare encoding name must all
// resolve to the cl100k_base ranks found in dir_.
TEST_F(LoadTokenizer, RankFilesByNameEncodingOrModel) {
  const std::string file = (dir_ / "cl100k_base.tiktoken").string();
  fs::copy_file(dir_ / "cl100k_base.tiktoken", dir_ / "ranks.txt");
  const std::string names[] = {file, "cl100k_base:" + (dir_ / "ranks.txt").string(), "gpt-4",
                               "gpt-3.5-turbo-0125", "cl100k_base"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto tokenizer = load_tokenizer(name, {dir_.string()});
    const auto* bpe = dynamic_cast<const BpeTokenizer*>(tokenizer.get());
    ASSERT_NE(bpe, nullptr);
    EXPECT_EQ(bpe->name(), "cl100k_base");
    // The file holds only 256 ranks, so this id must come from the adapter's knowledge of
    // cl100k_base, not from the file.
    EXPECT_EQ(bpe->token_id("<|endoftext|>"), 100257u);
  }
}

// gpt-4o needs o200k_base, which dir_ lacks, so the message must name that file.
TEST_F(LoadTokenizer, SaysWhichFileAModelNeeds) {
  try {
    (void)load_tokenizer("gpt-4o", {dir_.string()});
    FAIL() << "loaded";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("no o200k_base.tiktoken"), std::string::npos) << e.what();
  }
  // A path is placed by its suffix but the file is absent, so these fail as runtime_error rather
  // than invalid_argument.
  EXPECT_THROW((void)load_tokenizer((dir_ / "missing.json").string()), std::runtime_error);
  EXPECT_THROW((void)load_tokenizer((dir_ / "o300k.tiktoken").string()), std::runtime_error);
}
#endif

// An empty name, an unknown model and an unrecognised suffix cannot be placed at all.
TEST_F(LoadTokenizer, RefusesNamesItCannotPlace) {
  for (const char* name : {"", "no-such-model", "file.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW((void)load_tokenizer(name, {dir_.string()}), std::invalid_argument);
  }
}

// Port 9 is never contacted, since construction sends nothing.
TEST_F(LoadTokenizer, ServersAndSentencePieceModels) {
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_HTTP
  // Constructing sends nothing.
  const auto server = load_tokenizer("http://127.0.0.1:9");
  EXPECT_NE(dynamic_cast<const ServerTokenizer*>(server.get()), nullptr);
#else
  EXPECT_THROW((void)load_tokenizer("http://127.0.0.1:9"), std::invalid_argument);
#endif
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_SENTENCEPIECE
  // The SentencePiece adapter's own error, naming the file.
  EXPECT_THROW((void)load_tokenizer((dir_ / "missing.model").string()), std::runtime_error);
  // The "sentencepiece:" prefix selects the adapter without a .model suffix.
  EXPECT_THROW((void)load_tokenizer("sentencepiece:" + (dir_ / "missing").string()),
               std::runtime_error);
#else
  // Without the adapter, a .model name is refused before any file is opened.
  EXPECT_THROW((void)load_tokenizer("x.model"), std::invalid_argument);
#endif
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
