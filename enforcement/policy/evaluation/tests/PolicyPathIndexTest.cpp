/*
 * Builds small policy sets in a test database, loads them and checks which policies a
 * PolicyPathIndex offers for a given file. The first test constructs the index directly over the
 * sorted policies and compares its answer both with hand-written sets and with doesPolicyApply run
 * on the whole stage. The second goes through the evaluator and swaps the loaded set between
 * evaluations. In both, policies have to be added to the database before reload names them, and
 * only reloaded policies take part.
 */
#include <gtest/gtest.h>

#include <set>

#include "enforcement/policy/evaluation/PolicyPathIndex.h"
#include "enforcement/policy/evaluation/tests/EvaluationFixture.h"

namespace {

using contract_tests::idList;

class PolicyPathIndexTest : public evaluation_tests::EvaluationFixture {
 protected:
  // A filter item and a policy of the given priority naming it in the list.
  void addPolicy(const std::string& id, int priority, const std::string& lists,
                 std::vector<Item> filters = {}) {
    // The vector is taken by value, so the policy joins this call's own copy and is stored
    // together with the filters it names in a single add.
    filters.push_back(policy(id, id, priority, lists));
    database().add(filters);
    ids_.push_back(id);
  }
  // The body is the inner XML of the filter, such as a FilePath or FileSpec element, so each case
  // can state just the elements it is about.
  static Item spec(const std::string& id, const std::string& body) {
    return item("FileSpecificationFilterContract", id, body);
  }

  // Ids in the order of the addPolicy calls. The first test reloads them all at once and also
  // takes their number as the expected policy count.
  std::vector<std::string> ids_;
};

// Every policy the walk would find applying is a candidate, candidates come in evaluation
// order, and policies whose first test is a folder or name that the file does not have are
// left out; all others stay.
TEST_F(PolicyPathIndexTest, CandidatesHoldEveryApplyingPolicyInOrder) {
  const auto tools = root / "opt/tools";
  const auto runMe = tools / "run-me";
  const auto archive = tools / "sub/archive.tar.gz";
  const auto other = root / "usr/bin/other";
  for (const auto& file : {runMe, archive, other}) testing_support::writeFile(file, "#!/bin/sh\n");
  const auto toolsFolder = tools.string() + "/";
  // A hash filter is neither a folder nor a name test, so the policies below use it to put
  // something in the way that a path lookup cannot decide.
  const auto sha1 =
      "<Sha1Hashes><a:string>AAAA</a:string></Sha1Hashes>"
      "<IsIncludeFilter>true</IsIncludeFilter>";
  database().add({item("DenyExecuteContract", "DENY")});

  // Priorities give the evaluation order; ids say what each policy tests.
  addPolicy("folder", 1, denyIf("PositiveFileFilterIds", {"f1"}),
            {spec("f1", "<FilePath>" + tools.string() + "</FilePath>")});
  // With subdirectories included, a folder two levels above run-me still has to be found, and so
  // does one three levels above the archive.
  addPolicy("below", 2, denyIf("PositiveFileFilterIds", {"f2"}),
            {spec("f2", "<FilePath>" + (root / "opt").string() +
                            "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>")});
  addPolicy("names", 3, denyIf("PositiveFileFilterIds", {"f3"}),
            {spec("f3", "<FileSpec>RUN-ME;zz</FileSpec>")});
  // Two endings in one list: archive.tar.gz has only the second, so each entry of the list must
  // lead to the policy. The next policy uses a two-part ending that the same file also has.
  addPolicy("ending", 4, denyIf("PositiveFileFilterIds", {"f4"}),
            {spec("f4", "<FileSpec>.nothing;.gz</FileSpec>")});
  addPolicy("longEnding", 5, denyIf("PositiveFileFilterIds", {"f5"}),
            {spec("f5", "<FileSpec>.tar.gz</FileSpec>")});
  addPolicy("pattern", 6, denyIf("PositiveFileFilterIds", {"f6"}),
            {spec("f6", "<FileSpec>(^run)</FileSpec>")});
  // The mandatory folder is enough to leave this policy out for files elsewhere, even though its
  // positive filter is a hash.
  addPolicy("mandatoryFolder", 7,
            idList("ManditoryFilterIds", {"f7"}) + denyIf("PositiveFileFilterIds", {"h7"}),
            {spec("f7", "<FilePath>" + (root / "usr/bin").string() + "</FilePath>"),
             item("FileHashFilterContract", "h7", sha1)});
  // Either positive filter may let the policy apply, so a folder that does not fit cannot rule it
  // out while the hash is still open.
  addPolicy(
      "mixedPositives", 8, denyIf("PositiveFileFilterIds", {"f8", "h8"}),
      {spec("f8", "<FilePath>/elsewhere</FilePath>"), item("FileHashFilterContract", "h8", sha1)});
  addPolicy("noFilters", 9, denyIf("PositiveFileFilterIds", {}));
  addPolicy("drives", 10, denyIf("PositiveFileFilterIds", {"f10"}),
            {spec("f10", "<FilePath>/elsewhere</FilePath><DriveTypes>8</DriveTypes>")});
  addPolicy("stage2", 11,
            denyIf("PositiveFileFilterIds", {"f11"}) + "<Stage2Processing>true</Stage2Processing>",
            {spec("f11", "<FilePath>" + tools.string() + "</FilePath>")});
  // A negative filter that does not match is no reason to drop a policy, so the unrelated folder
  // must not remove it.
  addPolicy("negativeOnly", 12, denyIf("NegativeFileFilterIds", {"f12"}),
            {spec("f12", "<FilePath>/elsewhere</FilePath>")});
  addPolicy("patternFolder", 13, denyIf("PositiveFileFilterIds", {"f13"}),
            {spec("f13", "<FilePath>(/nowhere/)</FilePath><FileSpec>zz</FileSpec>")});
  // Here the hash is the first mandatory filter and the folder only the second. The policy
  // therefore stays a candidate for all three files, unlike mandatoryFolder above.
  addPolicy("hashFirst", 14,
            idList("ManditoryFilterIds", {"h14", "f14"}) + denyIf("PositiveFileFilterIds", {}),
            {item("FileHashFilterContract", "h14", sha1),
             spec("f14", "<FilePath>/elsewhere</FilePath>")});
  // The folder fits run-me but the name zz does not. It is still expected as a candidate, because
  // the index may offer more than applies but never less.
  addPolicy("folderAndName", 15, denyIf("PositiveFileFilterIds", {"f15"}),
            {spec("f15", "<FilePath>" + tools.string() + "</FilePath><FileSpec>zz</FileSpec>")});
  ASSERT_TRUE(reload(ids_));
  const auto snapshot = current.snapshot();
  const auto& policies = snapshot->sortedApplicablePolicies;
  // Positions returned by the index are offsets into this vector, so a policy lost while loading
  // has to stop the test here.
  ASSERT_EQ(policies.size(), ids_.size());
  const qel::PolicyPathIndex index(policies);

  // Stage 1 policies expected for all three files, since nothing about a file's path can exclude
  // them.
  const std::set<std::string> always = {"pattern",      "mixedPositives", "noFilters", "drives",
                                        "negativeOnly", "patternFolder",  "hashFirst"};
  struct Case {
    std::filesystem::path file;
    std::set<std::string> indexed;  // stage 1, besides those always asked
  };
  const std::vector<Case> cases = {
      {runMe, {"folder", "below", "names", "folderAndName"}},
      {archive, {"below", "ending", "longEnding"}},
      {other, {"mandatoryFolder"}},
  };
  for (const auto& [file, indexed] : cases) {
    SCOPED_TRACE(file.string());
    auto record = process(file);
    ASSERT_TRUE(record);
    for (const bool stage2 : {false, true}) {
      const auto candidates = index.candidates(stage2, *record->fileInfo);
      // Positions follow the sorted vector, so ascending positions mean evaluation order. Together
      // with the next check, a policy reached by two routes, such as two matching endings, may
      // appear only once.
      EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
      EXPECT_EQ(std::adjacent_find(candidates.begin(), candidates.end()), candidates.end());
      std::set<std::string> found;
      for (const auto position : candidates) found.insert(policies[position]->ItemId);
      // Stage 2 starts from nothing: its single policy names the tools folder without
      // subdirectories, so only run-me gets it and the archive in sub does not.
      auto expected = stage2 ? std::set<std::string>{} : always;
      if (!stage2) expected.insert(indexed.begin(), indexed.end());
      if (stage2 && file == runMe) expected.insert("stage2");
      EXPECT_EQ(found, expected) << (stage2 ? "stage 2" : "stage 1");

      // The walk over every policy of the stage finds nothing the index left out.
      for (const auto position : index.allOfStage(stage2)) {
        if (!policies[position]->doesPolicyApply(*record, false)) continue;
        EXPECT_TRUE(found.contains(policies[position]->ItemId)) << policies[position]->ItemId;
      }
    }
  }
}

// The evaluator answers from the index of the set it reads: a reload that replaces the policies
// is seen by the next evaluation.
TEST_F(PolicyPathIndexTest, AReloadedSetIsIndexedAnew) {
  const auto file = root / "opt/tools/run-me";
  testing_support::writeFile(file, "#!/bin/sh\n");
  database().add({item("DenyExecuteContract", "DENY")});
  addPolicy("elsewhere", 1, denyIf("PositiveFileFilterIds", {"f1"}),
            {spec("f1", "<FilePath>/elsewhere</FilePath>")});
  addPolicy("here", 1, denyIf("PositiveFileFilterIds", {"f2"}),
            {spec("f2", "<FilePath>" + file.parent_path().string() + "</FilePath>")});
  // The record is made once and reused for all three evaluations, so a changed result can only
  // come from the reloaded policies.
  auto record = process(file);
  ASSERT_TRUE(record);
  // Going from elsewhere to here fails if the old index still hides the new policy; going back
  // fails if the replaced policy is still found.
  for (const auto& [enabled, applies] : std::vector<std::pair<std::string, bool>>{
           {"elsewhere", false}, {"here", true}, {"elsewhere", false}}) {
    ASSERT_TRUE(reload({enabled}));
    const auto result = evaluator.evaluatePoliciesForProc(*record);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->didPoliciesApply, applies) << enabled;
  }
}

}  // namespace
