// The main of every test binary: GoogleTest's, except that a run in which
// some test skipped and none failed exits with MIVO_TEST_SKIP_CODE, which
// CTest reports as "Skipped" instead of "Passed". The skipped tests and
// their reasons are listed last, one line each.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The reason a skipped test gave, on one line.
std::string skip_reason(const testing::TestResult& result) {
    std::string reason;
    for(int i = 0; i < result.total_part_count(); i++) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if(!part.skipped()) continue;
        if(!reason.empty()) reason += "; ";
        reason += part.message();
    }
    for(char& c : reason) {
        if(c == '\n' || c == '\r') c = ' ';
    }
    return reason.empty() ? "no reason given" : reason;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if(status != 0) return status;

    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if(unit.skipped_test_count() == 0) return 0;
    for(int s = 0; s < unit.total_test_suite_count(); s++) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for(int t = 0; t < suite.total_test_count(); t++) {
            const testing::TestInfo& info = *suite.GetTestInfo(t);
            if(!info.result()->Skipped()) continue;
            std::printf("[ SKIP     ] %s.%s: %s\n", info.test_suite_name(), info.name(),
                skip_reason(*info.result()).c_str());
        }
    }
    std::fflush(stdout);
    return MIVO_TEST_SKIP_CODE;
}
