// The crash-trial runner itself: what a child leaves in its temporary folder goes with it,
// whether it was killed or ran to its end.
#include "support/crash_trial.h"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(CrashTrial, AChildsTemporaryFilesGoWithIt) {
  const fs::path parent_tmp = fs::temp_directory_path();
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "finished");
    crash_trial::Outcome o = crash_trial::run_once(
        [&](const crash_trial::Acker& ack) {
          fs::path mine = fs::temp_directory_path() / "qv-files-child";
          fs::create_directories(mine);
          std::ofstream(mine / "left.db") << "x";
          ack.ack(mine.string());
          if (killed) for (;;) ::pause();
        },
        std::nullopt, std::chrono::seconds(60), killed ? 1 : 0);
    EXPECT_EQ(o.killed, killed);
    ASSERT_EQ(o.acked.size(), 1u);
    const fs::path made = o.acked[0];
    EXPECT_NE(made.parent_path(), parent_tmp);  // a folder of the child's own
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(fs::exists(made.parent_path()));
  }
  EXPECT_EQ(fs::temp_directory_path(), parent_tmp);
}

}  // namespace
