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
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

// Folders that only look like a writer's (made by a person, with files, or holding what
// looks like a replaced file) are never touched; a live writer's folder is left alone and the
// live writer still finishes.
TEST(SafeOutput, LeavesFoldersItCannotProveItsOwn) {
  fixture::TempDir dir;
  SafeOutput live;
  const std::string liveTemporary = live.Add(dir.PathOf("live.asc"));
  ASSERT_NE(liveTemporary, "") << live.error();
  fs::create_directory(dir.PathOf(".qorlex3-mine01"));
  dir.Write(".qorlex3-mine01/dem.grd", {'x'});
  dir.Write(".qorlex3-mine01/.qorlex3-marker", {'y'});  // not the folder's own marker
  fs::create_directory(dir.PathOf(".qorlex3-keep01"));
  dir.Write(".qorlex3-keep01/.replaced-dem.grd", {'u', 's', 'e', 'r'});
  const std::vector<std::string> before = Names(dir.path());
  ASSERT_EQ(before.size(), 3u);  // the live writer's folder beside the two

  SafeOutput later;
  ASSERT_TRUE(WriteThrough(later, {dir.PathOf("out.asc")}, "later")) << later.error();
  std::vector<std::string> now = Names(dir.path());
  now.erase(std::find(now.begin(), now.end(), "out.asc"));
  EXPECT_EQ(now, before);
  EXPECT_EQ(Text(dir.PathOf(".qorlex3-mine01/dem.grd")), "x");
  EXPECT_EQ(Text(dir.PathOf(".qorlex3-keep01/.replaced-dem.grd")), "user");
  ASSERT_TRUE(WriteText(liveTemporary, "live"));
  EXPECT_TRUE(live.Commit()) << live.error();
  EXPECT_EQ(Text(dir.PathOf("live.asc")), "live");
}

// A read-only file is replaced, the new one is read-only too, and nothing is left behind.
TEST(SafeOutput, AReadOnlyFileIsReplacedAndStaysReadOnly) {
  fixture::TempDir dir;
  const std::string path = dir.Write("ro.asc", {'o', 'l', 'd'});
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  SafeOutput output;
  ASSERT_TRUE(WriteThrough(output, {path}, "new")) << output.error();
  EXPECT_EQ(output.error(), "");
  EXPECT_EQ(Text(path), "new ro.asc");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"ro.asc"}));
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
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

// A 255-byte name, the most a Linux folder takes (Windows paths stop at 260 bytes), is written and replaced (the temporary and
// replaced files' names fit); a longer one is refused as too long, and nothing stays.
TEST(SafeOutput, NamesAtTheSystemsLimit) {
  fixture::TempDir dir;
  for (size_t length : {size_t{255}, size_t{256}}) {
    SCOPED_TRACE(length);
    const std::string path = dir.PathOf(std::string(length - 4, 'n') + ".asc");
    for (int round = 0; round < 2; ++round) {  // made, then replaced
      SafeOutput output;
      bool ok = WriteThrough(output, {path}, "round " + std::to_string(round));
      EXPECT_EQ(ok, length == 255) << output.error();
      if (!ok) {
        EXPECT_NE(output.error().find("too long"), std::string::npos) << output.error();
      }
    }
  }
  EXPECT_EQ(Names(dir.path()).size(), 1u);
}

// A grid path that is a link: to a device it is refused as no regular file, to a name
// without a grid extension with that name, not as if the path given had none.
TEST(SafeOutput, AGridLinkSaysWhatItNames) {
  fixture::TempDir dir;
  ASSERT_EQ(symlink("/dev/null", dir.PathOf("null.grd").c_str()), 0);
  ASSERT_EQ(symlink("plain.txt", dir.PathOf("text.grd").c_str()), 0);
  const struct {
    const char* name;
    const char* says;
  } cases[] = {{"null.grd", "not a regular file"},
               {"text.grd", "is a link to"},
               {"nogrid", "has no grid file extension"}};
  for (const auto& c : cases) {
    SafeOutput output;
    EXPECT_EQ(output.AddGrid(dir.PathOf(c.name)), "") << c.name;
    EXPECT_NE(output.error().find(c.says), std::string::npos) << output.error();
  }
}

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

// A child process that runs `body`; returns its wait status.
template <class Body>
int InChild(Body body) {
  pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Makes the temporary folder of a writer of `path` (in `folder`) that is killed before it
// commits; returns its name.
std::string DeadWritersFolder(const fs::path& folder, const std::string& path) {
  const std::vector<std::string> before = Names(folder);
  InChild([&] {
    SafeOutput* output = new SafeOutput;  // never destroyed: the process dies with it
    const std::string temporary = output->Add(path);
    if (temporary.empty() || !WriteText(temporary, "unfinished")) _exit(2);
    _exit(0);
  });
  for (const std::string& name : Names(folder))
    if (std::find(before.begin(), before.end(), name) == before.end()) return name;
  return "";
}

std::vector<std::string> notices;
void CollectNotice(const std::string& notice) { notices.push_back(notice); }

// What the next writer removes of what is planted in its folder: a dead writer's folder, and
// nothing else: not a link to the folder above (whose files stay), not a dead writer's folder
// that now holds a folder or belongs to another user, not a copy of one.
TEST(SafeOutput, RemovesOnlyWhatADeadWriterProvablyMade) {
  struct Case {
    const char* plant;
    bool removed;
  } cases[] = {
      {"dead", true},
      {"dead, with a journal cut short", true},     // killed before its first rename
      {"dead, killed before it was marked", true},  // empty
      {"dead, killed while it was marked", true},   // an empty marker
      {"link to the folder above", false},
      {"dead, with a folder put in it", false},
      {"dead, another user's", false},
      {"copy of a dead one", false},
  };
  const bool asRoot = geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plant);
    fixture::TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    const std::string above = dir.Write("above.txt", {'a'});
    std::string planted = ".qorlex3-linkab";
    const std::string plant = c.plant;
    if (plant == "link to the folder above") {
      ASSERT_EQ(symlink("..", (out / planted).c_str()), 0);
    } else {
      planted = DeadWritersFolder(out, (out / "dead.asc").string());
      ASSERT_EQ(planted.size(), 15u);
      if (plant == "dead, with a folder put in it") fs::create_directory(out / planted / "sub");
      if (plant == "dead, killed before it was marked" ||
          plant == "dead, killed while it was marked") {
        for (const std::string& file : Names(out / planted)) fs::remove(out / planted / file);
      }
      if (plant == "dead, killed while it was marked") {
        ASSERT_TRUE(WriteText((out / planted / ".qorlex3-marker").string(), ""));
      }
      if (plant == "dead, with a journal cut short") {
        ASSERT_TRUE(
            WriteText((out / planted / ".qorlex3-journal").string(), "qorlex3 journal\n1 2 "));
      }
      if (plant == "dead, another user's") {
        if (!asRoot) continue;
        for (const auto& entry : fs::recursive_directory_iterator(out / planted))
          ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(lchown((out / planted).c_str(), 65534, 65534), 0);
      }
      if (plant == "copy of a dead one") {
        const std::string copy = ".qorlex3-copy01";
        fs::copy(out / planted, out / copy);
        fs::remove_all(out / planted);
        planted = copy;
      }
    }
    const std::vector<std::string> inside =
        fs::is_symlink(out / planted) ? std::vector<std::string>{} : Names(out / planted);
    SafeOutput later;
    ASSERT_TRUE(WriteThrough(later, {(out / "new.asc").string()}, "later")) << later.error();
    EXPECT_EQ(Text(above), "a");
    if (c.removed) {
      EXPECT_EQ(Names(out), (std::vector<std::string>{"new.asc"}));
    } else {
      EXPECT_EQ(Names(out), (std::vector<std::string>{planted, "new.asc"}));
      if (!inside.empty()) {
        EXPECT_EQ(Names(out / planted), inside);
      }
    }
  }
}

// A writer killed at each step of putting a pair in place: the next writer in the folder (or
// a recovery of it, as qgrid check runs) makes the pair whole again, the old one while a new
// file is still outside, the new one once both are in place, says so, and leaves no folder.
int stepToStop = 0;

TEST(SafeOutput, TheNextWriterRecoversACommitCutShort) {
  struct Case {
    bool oldTable;
    int killAt;
    bool newPair;
  } cases[] = {
      {true, 1, false},  {true, 2, false},  {true, 3, false}, {true, 4, true},  {true, 0, true},
      {false, 1, false}, {false, 2, false}, {false, 3, true}, {false, 0, true},
  };
  SafeOutput::SetNoticeSink(CollectNotice);
  for (const Case& c : cases) {
    for (bool byRecovery : {false, true}) {
      SCOPED_TRACE(std::string(c.oldTable ? "old pair" : "old grid only") + ", killed at step " +
                   std::to_string(c.killAt) + (byRecovery ? ", recovered" : ", next writer"));
      fixture::TempDir dir;
      const std::vector<std::string> pair = {dir.PathOf("p.tab"), dir.PathOf("p.grd")};
      if (c.oldTable) {
        ASSERT_TRUE(WriteText(pair[0], "old p.tab"));
      }
      ASSERT_TRUE(WriteText(pair[1], "old p.grd"));
      stepToStop = c.killAt;
      int status = InChild([&] {
        SafeOutput::SetStepHookForTests([](int at) {
          if (at == stepToStop) raise(SIGKILL);
        });
        SafeOutput output;
        WriteThrough(output, pair, "new");
        _exit(3);
      });
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      notices.clear();
      if (byRecovery) {
        std::string error;
        EXPECT_TRUE(SafeOutput::RecoverBeside(pair[1], true, error)) << error;
      } else {
        SafeOutput next;
        ASSERT_TRUE(WriteThrough(next, {dir.PathOf("other.asc")}, "next")) << next.error();
        fs::remove(dir.PathOf("other.asc"));
      }
      EXPECT_EQ(notices.size(), 1u);
      if (c.newPair) {
        EXPECT_EQ(Text(pair[0]), "new p.tab");
        EXPECT_EQ(Text(pair[1]), "new p.grd");
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"p.grd", "p.tab"}));
      } else {
        if (c.oldTable) {
          EXPECT_EQ(Text(pair[0]), "old p.tab");
        }
        EXPECT_EQ(Text(pair[1]), "old p.grd");
        EXPECT_EQ(Names(dir.path()), c.oldTable ? (std::vector<std::string>{"p.grd", "p.tab"})
                                                : (std::vector<std::string>{"p.grd"}));
      }
    }
  }
  SafeOutput::SetNoticeSink(nullptr);
}

// An interrupt at any step of a commit while the old files are still at hand puts the old
// pair back and then ends the process by its signal; one that comes after they are gone is
// too late: the command completes with the new pair and says so. Without one the new pair is
// in place.
TEST(SafeOutput, AnInterruptDuringTheCommitEitherUndoesItOrComesTooLate) {
  struct Case {
    int step;  // 1-4 the renames, 0 all in place, -1 the replaced files removed; 99 never
    bool undone;
  } cases[] = {{1, true}, {2, true}, {3, true}, {4, true}, {0, true}, {-1, false}, {99, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("interrupt at step " + std::to_string(c.step));
    fixture::TempDir dir;
    const std::vector<std::string> pair = {dir.PathOf("p.tab"), dir.PathOf("p.grd")};
    ASSERT_TRUE(WriteText(pair[0], "old p.tab") && WriteText(pair[1], "old p.grd"));
    stepToStop = c.step;
    const std::string said = dir.PathOf("said.txt");
    int status = InChild([&] {
      SafeOutput::SetStepHookForTests([](int at) {
        if (at == stepToStop) raise(SIGINT);  // pending: interrupts wait during a commit
      });
      SafeOutput::SetNoticeSink(CollectNotice);
      notices.clear();
      SafeOutput output;
      bool ok = WriteThrough(output, pair, "new");
      std::string told;
      for (const std::string& notice : notices) told += notice;
      WriteText(said, told);
      _exit(ok ? 0 : 3);
    });
    if (c.undone) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(Text(said).find("too late") != std::string::npos, c.step == -1) << Text(said);
      fs::remove(said);
    }
    const std::string age = c.undone ? "old" : "new";
    EXPECT_EQ(Text(pair[0]), age + " p.tab");
    EXPECT_EQ(Text(pair[1]), age + " p.grd");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"p.grd", "p.tab"}));
  }
}

// A lock of the folder held by another program: the writer says which folder it waits for,
// gives up after the wait it was given with nothing changed, and an interrupt ends the wait,
// also with nothing changed.
TEST(SafeOutput, AForeignLockIsWaitedForABoundedTime) {
  fixture::TempDir dir;
  const std::string out = dir.PathOf("out.asc");
  ASSERT_TRUE(WriteText(out, "old"));
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {  // as `flock DIR sleep 1000` does
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
    if (write(pipeEnds[1], "L", 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char locked = 0;
  ASSERT_EQ(read(pipeEnds[0], &locked, 1), 1);

  SafeOutput::SetNoticeSink(CollectNotice);
  SafeOutput::SetLockWait(200);
  notices.clear();
  {
    SafeOutput output;
    EXPECT_EQ(output.Add(out), "");
    EXPECT_NE(output.error().find("another program held its lock"), std::string::npos)
        << output.error();
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("waiting for the folder \"" + dir.path().string() + "\""),
            std::string::npos)
      << notices[0];

  SafeOutput::SetLockWait(platform::kWaitForever);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    SafeOutput output;
    WriteThrough(output, {out}, "new");
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(writer, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  kill(holder, SIGKILL);
  waitpid(holder, &status, 0);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  SafeOutput::SetLockWait(SafeOutput::kDefaultLockWait);
  SafeOutput::SetNoticeSink(nullptr);
  EXPECT_EQ(Text(out), "old");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out.asc"}));
}

#endif

}  // namespace
