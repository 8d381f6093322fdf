// Trains the tiny SentencePiece model the tests and benchmarks use, from the
// corpus kept beside this file, so that no model is downloaded or committed:
//   train_tiny_model <corpus.txt> <output prefix>
// writes <output prefix>.model and <output prefix>.vocab. One training thread
// keeps the model the same from run to run.
#include <sentencepiece_trainer.h>

#include <iostream>  // std::cerr
#include <string>    // std::string
#include <unordered_map>  // std::unordered_map

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: train_tiny_model <corpus.txt> <output prefix>\n";
    return 2;
  }
  // A map rather than a command line, so that paths may hold spaces.
  const std::unordered_map<std::string, std::string> args = {
      {"input", argv[1]},          {"model_prefix", argv[2]},
      {"model_type", "unigram"},   {"vocab_size", "600"},
      {"hard_vocab_limit", "false"}, {"character_coverage", "1.0"},
      {"byte_fallback", "true"},   {"num_threads", "1"},
      {"minloglevel", "2"},
  };
  const auto status = sentencepiece::SentencePieceTrainer::Train(args);
  if (!status.ok()) {
    std::cerr << "train_tiny_model: " << status.ToString() << "\n";
    return 1;
  }
  return 0;
}
