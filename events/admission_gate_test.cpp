/*
 * Drives the gate through sequences of admitting, gated and throttled events and checks the result
 * code of each step. Every test builds its own gate, so no count carries over between them. The
 * refusal codes matter as much as the refusals: they tell a source that ran out from one that has
 * no entry.
 */
#include "events/admission_gate.h"

#include <gtest/gtest.h>
#include <vuzozor/plugin_api.h>

using namespace vz;

namespace {

constexpr uint32_t kSource = 0x00A00000;

// Passes `n` gated events without admit; true when every one passed.
bool PassMany(AdmissionGate& gate, uint32_t source, uint32_t n) {
  // Stops at the first refusal, since going on would hide which call failed behind further
  // refusals.
  for (uint32_t i = 0; i < n; ++i) {
    if (gate.Admit(source, false, false) != VZ_RESULT_DONE) return false;
  }
  return true;
}

TEST(AdmissionGate, AnUnknownSourceIsNotAdmitted) {
  AdmissionGate gate;
  EXPECT_EQ(gate.Admit(kSource, false, false), VZ_RESULT_NOT_ADMITTED);
  // The missing entry is found before throttling is looked at, so the code stays the same.
  EXPECT_EQ(gate.Admit(kSource, false, true), VZ_RESULT_NOT_ADMITTED);
}

TEST(AdmissionGate, PassesTheLimitThenExpiresThenRefuses) {
  AdmissionGate gate;
  ASSERT_EQ(gate.Admit(kSource, true, false), VZ_RESULT_DONE);
  // This is kLimit written out: a change of the limit must be made here too.
  EXPECT_TRUE(PassMany(gate, kSource, 766));
  EXPECT_EQ(gate.Admit(kSource, false, false), VZ_RESULT_ADMISSION_EXPIRED);
  // The expiry before erased the entry, so the same call now gets the other code.
  EXPECT_EQ(gate.Admit(kSource, false, false), VZ_RESULT_NOT_ADMITTED);
  // A new admitting event starts the count again.
  ASSERT_EQ(gate.Admit(kSource, true, false), VZ_RESULT_DONE);
  EXPECT_TRUE(PassMany(gate, kSource, 766));
  EXPECT_EQ(gate.Admit(kSource, false, false), VZ_RESULT_ADMISSION_EXPIRED);
}

TEST(AdmissionGate, AnAdmittingEventRestartsTheCount) {
  AdmissionGate gate;
  ASSERT_EQ(gate.Admit(kSource, true, false), VZ_RESULT_DONE);
  EXPECT_TRUE(PassMany(gate, kSource, 500));
  ASSERT_EQ(gate.Admit(kSource, true, false), VZ_RESULT_DONE);
  // With the 500 before, 1266 events pass in all, which only a count set back to 0 allows.
  EXPECT_TRUE(PassMany(gate, kSource, 766));
  EXPECT_EQ(gate.Admit(kSource, false, false), VZ_RESULT_ADMISSION_EXPIRED);
}

TEST(AdmissionGate, SourcesAreCountedApart) {
  AdmissionGate gate;
  ASSERT_EQ(gate.Admit(1, true, false), VZ_RESULT_DONE);
  ASSERT_EQ(gate.Admit(2, true, false), VZ_RESULT_DONE);
  EXPECT_TRUE(PassMany(gate, 1, 766));
  EXPECT_EQ(gate.Admit(1, false, false), VZ_RESULT_ADMISSION_EXPIRED);
  // Source 2 still has its whole allowance after source 1 has used up its own.
  EXPECT_EQ(gate.Admit(2, false, false), VZ_RESULT_DONE);
}

TEST(AdmissionGate, ThrottlingRefusesAndUnadmitsUntilTheNextAdmit) {
  struct Case {
    const char* name;
    bool admitting;  // the event posted while throttling
  };
  for (const Case c : {Case{"admitting", true}, Case{"admitted", false}}) {
    AdmissionGate gate;
    ASSERT_EQ(gate.Admit(kSource, true, false), VZ_RESULT_DONE);
    // Even an admitting event loses the entry it has just set.
    EXPECT_EQ(gate.Admit(kSource, c.admitting, true), VZ_RESULT_THROTTLED)
        << c.name;
    // Throttling is over, but the source stays refused until it admits.
    EXPECT_EQ(gate.Admit(kSource, false, false), VZ_RESULT_NOT_ADMITTED)
        << c.name;
    EXPECT_EQ(gate.Admit(kSource, true, false), VZ_RESULT_DONE) << c.name;
    EXPECT_EQ(gate.Admit(kSource, false, false), VZ_RESULT_DONE) << c.name;
  }
}

TEST(AdmissionGate, ExpiryComesBeforeThrottling) {
  AdmissionGate gate;
  ASSERT_EQ(gate.Admit(kSource, true, false), VZ_RESULT_DONE);
  ASSERT_TRUE(PassMany(gate, kSource, 766));
  // The count stands at the limit, and that check returns before throttling is reached.
  EXPECT_EQ(gate.Admit(kSource, false, true), VZ_RESULT_ADMISSION_EXPIRED);
}

TEST(AdmissionGate, ForgetUnadmits) {
  AdmissionGate gate;
  ASSERT_EQ(gate.Admit(kSource, true, false), VZ_RESULT_DONE);
  gate.Forget(kSource);
  EXPECT_EQ(gate.Admit(kSource, false, false), VZ_RESULT_NOT_ADMITTED);
}

}  // namespace
