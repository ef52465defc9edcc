// The safe output's promises about the places it writes: what is replaced and how, one writer
// at a time, interrupts during the renames, and the folders of writers that were killed.
#include "safe_output/safe_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "grid_fixture.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using authoring::SafeOutput;

std::string Text(const std::string& path) {
  fixture::Bytes bytes = fixture::ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

// Writes `text` to each of `paths` (in that order) through one safe output and commits.
bool WriteThrough(SafeOutput& output, const std::vector<std::string>& paths,
                  const std::string& text) {
  for (const std::string& path : paths) {
    std::string temporary = output.Add(path);
    if (temporary.empty() || !WriteText(temporary, text + " " + fs::path(path).filename().string()))
      return false;
  }
  return output.Commit();
}

// The names in a folder (one level).
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Outputs that name a folder or one of the inputs are refused before anything is written.
TEST(SafeOutput, RefusesFoldersAndInputs) {
  fixture::TempDir dir;
  const std::string in = dir.Write("in.tab", {'o', 'l', 'd'});
  fs::create_directory(dir.PathOf("sub"));
  struct Case {
    std::string output;
    std::string says;
  } cases[] = {
      {dir.PathOf("sub"), "is a folder"},
      {in, "is an input of this command"},
      {dir.PathOf("sub/../in.tab"), "is an input of this command"},  // another name
      {dir.PathOf(".qorlex3-lock"), "keeps for its temporary files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    SafeOutput output;
    output.AddInput(in);
    EXPECT_EQ(output.Add(c.output), "");
    EXPECT_NE(output.error().find(c.says), std::string::npos) << output.error();
  }
  EXPECT_EQ(Text(in), "old");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"in.tab", "sub"}));
}

// A dead writer's folder is removed by the next writer in the same folder; a live writer's,
// and one that holds a file that was replaced (a user's), are left alone.
TEST(SafeOutput, RemovesTheFoldersOfWritersThatNoLongerRun) {
  fixture::TempDir dir;
  SafeOutput live;
  const std::string liveTemporary = live.Add(dir.PathOf("live.asc"));
  ASSERT_NE(liveTemporary, "") << live.error();
  fs::create_directory(dir.PathOf(".qorlex3-dead01"));
  dir.Write(".qorlex3-dead01/dem.grd", {'x'});
  dir.Write(".qorlex3-dead01/dem.tab", {'y'});
  fs::create_directory(dir.PathOf(".qorlex3-keep01"));
  dir.Write(".qorlex3-keep01/.replaced-dem.grd", {'u', 's', 'e', 'r'});
  std::vector<std::string> withLive = Names(dir.path());
  ASSERT_EQ(withLive.size(), 3u);  // the live writer's folder beside the two

  SafeOutput later;
  ASSERT_TRUE(WriteThrough(later, {dir.PathOf("out.asc")}, "later")) << later.error();
  std::vector<std::string> now = Names(dir.path());
  EXPECT_EQ(std::count(now.begin(), now.end(), ".qorlex3-dead01"), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), ".qorlex3-keep01"), 1);
  EXPECT_EQ(Text(dir.PathOf(".qorlex3-keep01/.replaced-dem.grd")), "user");
  for (const std::string& name : withLive) {
    if (name != ".qorlex3-dead01") {
      EXPECT_EQ(std::count(now.begin(), now.end(), name), 1) << name;
    }
  }
  // The live writer still finishes.
  ASSERT_TRUE(WriteText(liveTemporary, "live"));
  EXPECT_TRUE(live.Commit()) << live.error();
  EXPECT_EQ(Text(dir.PathOf("live.asc")), "live");
}

// Two writers of the same pair at once: the second waits while the first puts its pair in
// place (its renames slowed down here), so the pair in place is always one writer's.
std::atomic<int> pausesLeft{0};
std::atomic<bool> firstInCommit{false};

TEST(SafeOutput, WritersOfOnePairTakeTurns) {
  fixture::TempDir dir;
  const std::vector<std::string> pair = {dir.PathOf("p.tab"), dir.PathOf("p.grd")};
  SafeOutput::SetStepHookForTests([](int step) {
    if (step == 1 && pausesLeft.fetch_sub(1) > 0) {
      firstInCommit = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing a pair" : "new pair");
    pausesLeft = 1;
    firstInCommit = false;
    bool firstOk = false, secondOk = false;
    std::thread first([&] {
      SafeOutput output;
      firstOk = WriteThrough(output, pair, "first");
    });
    std::thread second([&] {
      SafeOutput output;
      for (const std::string& path : pair) {
        std::string temporary = output.Add(path);
        if (temporary.empty() ||
            !WriteText(temporary, "second " + fs::path(path).filename().string()))
          return;
      }
      while (!firstInCommit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      secondOk = output.Commit();
    });
    first.join();
    second.join();
    EXPECT_TRUE(firstOk && secondOk);
    EXPECT_EQ(Text(pair[0]), "second p.tab");
    EXPECT_EQ(Text(pair[1]), "second p.grd");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"p.grd", "p.tab"}));
  }
  SafeOutput::SetStepHookForTests(nullptr);
}

// The files "kept as" in a failed commit's message.
std::vector<std::string> KeptFiles(const std::string& error) {
  std::vector<std::string> kept;
  const std::string marker = "kept as \"";
  for (size_t at = error.find(marker); at != std::string::npos; at = error.find(marker, at)) {
    at += marker.size();
    kept.push_back(error.substr(at, error.find('"', at) - at));
  }
  return kept;
}

// A commit whose renames fail from the Nth on, so that putting the pair back fails as well:
// no file that was there is lost. Each is in its place, or the message names the file it is
// kept as (and that file stays), and a new file that could not be taken back is named.
TEST(SafeOutput, AFailedPutBackLosesNoFileAndSaysWhereItIs) {
  for (bool tableExisted : {true, false}) {
    for (uint32_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(tableExisted ? "old pair" : "old grid only") +
                   ", renames fail from " + std::to_string(nth));
      fixture::TempDir dir;
      const std::vector<std::string> pair = {dir.PathOf("p.tab"), dir.PathOf("p.grd")};
      if (tableExisted) {
        ASSERT_TRUE(WriteText(pair[0], "old p.tab"));
      }
      ASSERT_TRUE(WriteText(pair[1], "old p.grd"));
      bool ok = false;
      std::string error;
      uint32_t faults = 0;
      {
        SafeOutput output;
        for (const std::string& path : pair) {
          std::string temporary = output.Add(path);
          ASSERT_FALSE(temporary.empty()) << output.error();
          ASSERT_TRUE(WriteText(temporary, "new " + fs::path(path).filename().string()));
        }
        platform::InjectFault(platform::Call::kMove, nth, true);
        ok = output.Commit();
        faults = platform::InjectedFaultCount();
        platform::ClearFault();
        error = output.error();
      }
      if (faults == 0) {
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(Text(pair[0]), "new p.tab");
        EXPECT_EQ(Text(pair[1]), "new p.grd");
        break;
      }
      EXPECT_FALSE(ok);
      std::vector<std::string> kept = KeptFiles(error);
      for (size_t i = 0; i < pair.size(); ++i) {
        if (i == 0 && !tableExisted) continue;
        const std::string old = "old " + fs::path(pair[i]).filename().string();
        if (fs::exists(pair[i]) && Text(pair[i]) == old) continue;
        bool found = false;
        for (const std::string& k : kept) found = found || (fs::exists(k) && Text(k) == old);
        EXPECT_TRUE(found) << old
                           << " is neither in its place nor where the message says: " << error;
      }
      if (!tableExisted && fs::exists(pair[0])) {
        EXPECT_NE(error.find("\"" + pair[0] + "\" is new and could not be taken back"),
                  std::string::npos)
            << error;
      }
      if (nth > 8) {
        ADD_FAILURE() << "the commit still renames after " << nth << " renames";
        break;
      }
    }
  }
}

#ifndef _WIN32

// Special files are refused and left as they are; links are kept and the file they name is
// replaced in its own folder; a replaced file keeps its mode and owner; a new one gets the
// umask's mode.
TEST(SafeOutput, WhatAPlaceIsAndHowItIsReplaced) {
  fixture::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directory(root / "data");
  const std::string real = dir.Write("data/real.asc", {'o', 'l', 'd'});
  const std::string hardLink = dir.PathOf("same.asc");
  ASSERT_EQ(link(real.c_str(), hardLink.c_str()), 0);
  ASSERT_EQ(symlink("data/real.asc", dir.PathOf("link.asc").c_str()), 0);
  ASSERT_EQ(symlink("missing.asc", dir.PathOf("dangling.asc").c_str()), 0);
  ASSERT_EQ(symlink("loop-b.asc", dir.PathOf("loop-a.asc").c_str()), 0);
  ASSERT_EQ(symlink("loop-a.asc", dir.PathOf("loop-b.asc").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.PathOf("fifo.asc").c_str(), 0644), 0);
  const bool haveDevice = mknod(dir.PathOf("null.asc").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.PathOf("socket.asc");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string priv = dir.Write("private.asc", {'p'});
  ASSERT_EQ(chmod(priv.c_str(), 0600), 0);
  const bool otherOwner = chown(priv.c_str(), 65534, 65534) == 0;  // as root

  struct Case {
    std::string name;
    bool written;
    std::string says;  // in the error of a refusal
  } cases[] = {
      {"fifo.asc", false, "not a regular file"},
      {"null.asc", false, "not a regular file"},
      {"socket.asc", false, "not a regular file"},
      {"dangling.asc", false, "a link to a file that does not exist"},
      {"loop-a.asc", false, "loop"},
      {"same.asc", false, "is an input of this command"},  // a hard link of the input
      {"link.asc", true, ""},
      {"private.asc", true, ""},
      {"new.asc", true, ""},
  };
  for (const Case& c : cases) {
    if (c.name == "null.asc" && !haveDevice) continue;
    SCOPED_TRACE(c.name);
    struct stat before {};
    lstat(dir.PathOf(c.name).c_str(), &before);
    SafeOutput output;
    if (c.name == "same.asc") output.AddInput(real);
    bool ok = WriteThrough(output, {dir.PathOf(c.name)}, "new");
    EXPECT_EQ(ok, c.written) << output.error();
    if (!c.written) {
      EXPECT_NE(output.error().find(c.says), std::string::npos) << output.error();
      struct stat after {};
      EXPECT_EQ(lstat(dir.PathOf(c.name).c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
  // The link is kept and names the new file, written in the link target's folder.
  struct stat st {};
  ASSERT_EQ(lstat(dir.PathOf("link.asc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Text(real), "new link.asc");
  EXPECT_EQ(Text(hardLink), "old");  // the input, never written
  // The private file stays private and its owner's.
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (otherOwner) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(Text(priv), "new private.asc");
  // A new file gets the umask's mode.
  mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(stat(dir.PathOf("new.asc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  // Nothing temporary is left in either folder.
  for (const fs::path& folder : {root, root / "data"})
    for (const std::string& name : Names(folder)) EXPECT_NE(name.rfind(".qorlex3-", 0), 0u) << name;
  close(sock);
}

// An interrupt at any rename of a commit puts the old pair back and then ends the process by
// its signal; without one the new pair is in place.
int interruptAtStep = 0;

TEST(SafeOutput, AnInterruptDuringTheRenamesPutsTheOldPairBack) {
  for (int step = 0; step <= 4; ++step) {
    SCOPED_TRACE("interrupt after rename " + std::to_string(step));
    fixture::TempDir dir;
    const std::vector<std::string> pair = {dir.PathOf("p.tab"), dir.PathOf("p.grd")};
    ASSERT_TRUE(WriteText(pair[0], "old p.tab") && WriteText(pair[1], "old p.grd"));
    interruptAtStep = step;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SafeOutput::SetStepHookForTests([](int at) {
        if (at == interruptAtStep) raise(SIGINT);  // pending: interrupts wait during a commit
      });
      SafeOutput output;
      bool ok = WriteThrough(output, pair, "new");
      _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string age = step == 0 ? "new" : "old";
    if (step == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    }
    EXPECT_EQ(Text(pair[0]), age + " p.tab");
    EXPECT_EQ(Text(pair[1]), age + " p.grd");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"p.grd", "p.tab"}));
  }
}

#endif

}  // namespace
