// Planted fake secrets in every carrier a transcript brings along, and clean look-alikes, through
// the real line redaction and event scrub. QT_SECRET_CORPUS_SEED=<n> runs another corpus;
// QT_CORPUS_SHOW=1 prints the buffered event of each leak in plain text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/secret_corpus.h"

namespace qt::testsupport {
namespace {

uint64_t corpusSeed() {
  const char* env = std::getenv("QT_SECRET_CORPUS_SEED");
  return env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : 20260301;
}

TEST(SecretCorpus, KeepsPlantedSecretsOutAndCleanTextAlone) {
  const uint64_t seed = corpusSeed();
  CorpusReport r = runSecretCorpus(seed);
  std::printf("secret corpus, seed %llu\n%s", static_cast<unsigned long long>(seed),
              r.format().c_str());
  ASSERT_GT(r.planted.size(), 2000u);  // every rule in every carrier it fits
  const double all = r.recall([](const PlantedResult&) { return true; });
  const double prefixed = r.recall([](const PlantedResult& p) { return p.prefixed; });
  const double plain = r.recall([](const PlantedResult& p) { return p.depth == 0; });
  const double once = r.recall([](const PlantedResult& p) { return p.depth == 1; });
  const double twice = r.recall([](const PlantedResult& p) { return p.depth == 2; });
  EXPECT_GE(all, 0.97);
  EXPECT_GE(prefixed, 0.995);
  EXPECT_GE(once, plain - 0.02);
  EXPECT_GE(twice, plain - 0.02);
  EXPECT_LE(r.totalCleanMarkers(), 10);
  EXPECT_EQ(r.brokenLines, 0u);
  EXPECT_EQ(r.droppedPayloads, 0u);
}

}  // namespace
}  // namespace qt::testsupport
