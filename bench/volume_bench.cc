// The volume layer: a table refresh over fixture trees of growing size,
// against reading the same mount table alone; and, where real mounts are
// permitted, a refresh of a table with many stacked mounts, the search for
// btrfs subvolumes' numbers (deep subvolumes, misses asked in turn or by
// number alone, by an ordinary user past a subvolume it may not read, past
// a deep subvolume no walk can reach, a volume bound at many folders) and
// how soon a mount reaches a waiting watcher.

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "port/device_watch.h"
#include "port/mount_control.h"
#include "port/mount_table.h"
#include "port/mountinfo.h"
#include "port/testing/volume_fixture.h"
#include "port/volume.h"
#include "port/volume_subvolumes.h"

namespace orbin {
namespace port {
namespace {

using Clock = std::chrono::steady_clock;

// One block device per mount, each mounted once, with udev's record of it
// as a desktop keeps them.
std::unique_ptr<VolumeFixture> FixtureWithMounts(int mounts) {
  auto fixture = std::make_unique<VolumeFixture>();
  std::string table;
  for (int i = 0; i < mounts; ++i) {
    const uint32_t major = 8 + static_cast<uint32_t>(i / 256);
    const uint32_t minor = static_cast<uint32_t>(i % 256);
    const std::string name = "sd" + std::to_string(i);
    fixture->AddBlockDevice(major, minor, name);
    fixture->AddUdevRecord(major, minor,
                           "E:ID_FS_TYPE=ext4\nE:ID_FS_VERSION=1.0\nE:ID_FS_LABEL_ENC=disk\\x20" +
                               std::to_string(i) + "\nE:ID_FS_UUID=uuid-" + std::to_string(i) +
                               "\n");
    table += fixture->MountLine(100 + i, major, minor, "mnt/" + name, "ext4", "/dev/" + name);
  }
  fixture->WriteMountTable(table);
  return fixture;
}

// The baseline: reading and parsing the table, nothing more.
void BM_ReadMountTable(benchmark::State& state) {
  const auto fixture = FixtureWithMounts(static_cast<int>(state.range(0)));
  MountTableReader reader(fixture->sources().mountinfo);
  std::vector<MountInfoEntry> mounts;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.Read(&mounts));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadMountTable)->Arg(10)->Arg(100)->Arg(1000)->Complexity();

// The system calls of one table refresh, from a fresh table: list the
// volumes, then ask what the refresh asks of each (udev's record among it).
void BM_VolumeTableRefresh(benchmark::State& state) {
  const auto fixture = FixtureWithMounts(static_cast<int>(state.range(0)));
  // A desktop's records were written long before a refresh reads them;
  // records as new as the fixture's would be read again at every use.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (auto _ : state) {
    VolumeQueries queries(fixture->sources());
    std::vector<std::string> names;
    if (queries.ListVolumeNames(&names) != 0) state.SkipWithError("no volumes");
    benchmark::DoNotOptimize(queries.ReportVolumes(names));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_VolumeTableRefresh)->Arg(10)->Arg(100)->Arg(1000)->Complexity();

// The machine's own table with mounts stacked on one folder (as a script
// that mounts in a loop leaves them), or each inside the one before: real
// memory file systems in a private mount namespace, so that the table is
// the process's own, whose mounts a refresh follows from the root as paths
// do.
class StackedMounts {
 public:
  // False, with the reason in `state`, where mounting is not permitted.
  bool Make(benchmark::State& state, bool nested = false) {
    std::string folder = fixture_.Directory("stacked");
    if (own_mounts_.Enter() != 0) {
      state.SkipWithError("no mount namespace of its own: real mounts need root");
      return false;
    }
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (nested && i > 0) {
        folder += "/n";
        std::filesystem::create_directory(folder);
      }
      if (MountFileSystem("tmpfs", folder, "tmpfs") != 0) {
        state.SkipWithError("mounting is not permitted here");
        return false;
      }
    }
    return true;
  }

 private:
  VolumeFixture fixture_;
  // Left, and its mounts gone with it, before the fixture's folder goes.
  PrivateMountNamespace own_mounts_;
};

// The baseline: the kernel writing the table out (which climbs each
// stacked mount's stack to name its mount point) and parsing it.
void BM_ReadStackedMountTable(benchmark::State& state) {
  StackedMounts stacked;
  if (!stacked.Make(state)) return;
  for (auto _ : state) {
    MountTableReader reader(VolumeSources().mountinfo);
    std::vector<MountInfoEntry> mounts;
    benchmark::DoNotOptimize(reader.Read(&mounts));
  }
}
BENCHMARK(BM_ReadStackedMountTable)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// A whole refresh of that table; beyond the baseline, its cost should grow
// as the table does.
void BM_VolumeTableRefreshStacked(benchmark::State& state) {
  StackedMounts stacked;
  if (!stacked.Make(state)) return;
  for (auto _ : state) {
    VolumeQueries queries;
    std::vector<std::string> names;
    // A machine without a block-device volume lists none, after the same work.
    queries.ListVolumeNames(&names);
    benchmark::DoNotOptimize(queries.ReportVolumes(names));
  }
}
BENCHMARK(BM_VolumeTableRefreshStacked)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// The same with the mounts each inside the one before, against the kernel
// writing that table out alone.
void BM_ReadNestedMountTable(benchmark::State& state) {
  StackedMounts nested;
  if (!nested.Make(state, /*nested=*/true)) return;
  for (auto _ : state) {
    MountTableReader reader(VolumeSources().mountinfo);
    std::vector<MountInfoEntry> mounts;
    benchmark::DoNotOptimize(reader.Read(&mounts));
  }
}
BENCHMARK(BM_ReadNestedMountTable)->Arg(1000)->Arg(1900)->Unit(benchmark::kMillisecond);

void BM_VolumeTableRefreshNested(benchmark::State& state) {
  StackedMounts nested;
  if (!nested.Make(state, /*nested=*/true)) return;
  for (auto _ : state) {
    VolumeQueries queries;
    std::vector<std::string> names;
    queries.ListVolumeNames(&names);
    benchmark::DoNotOptimize(queries.ReportVolumes(names));
  }
}
BENCHMARK(BM_VolumeTableRefreshNested)->Arg(1000)->Arg(1900)->Unit(benchmark::kMillisecond);

// The search for the mounts their paths show, alone, over such a table:
// what a refresh adds to the kernel's writing of the table out.
void BM_FindShownMountsStacked(benchmark::State& state) {
  std::vector<MountInfoEntry> mounts(1);
  mounts[0].mount_id = 1;
  mounts[0].mount_point = "/";
  for (int64_t i = 0; i < state.range(0); ++i) {
    MountInfoEntry& mount = mounts.emplace_back();
    mount.mount_id = static_cast<uint64_t>(i) + 2;
    mount.parent_id = static_cast<uint64_t>(i) + 1;
    mount.mount_point = "/tmp/volume-fixture-Xy12Ab/stacked";
  }
  std::unordered_set<uint64_t> shown;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindShownMounts(mounts, &shown));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindShownMountsStacked)->Arg(1000)->Arg(4000)->Arg(16000)->Complexity();

// The same for mounts each inside the one before: the table grows as the
// square of the mounts, its mount points longer each time, and the search
// as the table (its complexity is given in the table's bytes).
void BM_FindShownMountsNested(benchmark::State& state) {
  std::vector<MountInfoEntry> mounts(1);
  mounts[0].mount_id = 1;
  mounts[0].mount_point = "/";
  std::string path = "/tmp/volume-fixture-Xy12Ab";
  int64_t bytes = 0;
  for (int64_t i = 0; i < state.range(0); ++i) {
    path += "/nested";
    MountInfoEntry& mount = mounts.emplace_back();
    mount.mount_id = static_cast<uint64_t>(i) + 2;
    mount.parent_id = static_cast<uint64_t>(i) + 1;
    mount.mount_point = path;
    bytes += static_cast<int64_t>(path.size());
  }
  std::unordered_set<uint64_t> shown;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindShownMounts(mounts, &shown));
  }
  state.SetComplexityN(bytes);
}
BENCHMARK(BM_FindShownMountsNested)->Arg(250)->Arg(500)->Arg(1000)->Complexity();

// ---------------------------------------------------------------------------
// Real mounts: a loop device with an ext2 image, mounted and unmounted while
// a watcher waits. Skipped where mounting is not permitted.

std::string CommandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[256];
    while (fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    if (pclose(pipe) != 0) output.clear();
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

class LoopImage {
 public:
  LoopImage() {
    const std::string image = fixture_.root() + "/bench.img";
    target_ = fixture_.Directory("mnt");
    if (std::system(("truncate -s 8M " + image + " && mkfs.ext2 -q " + image +
                     " 2>/dev/null").c_str()) != 0) {
      return;
    }
    device_ = CommandOutput("losetup -f --show " + image + " 2>/dev/null");
  }
  ~LoopImage() {
    if (!device_.empty()) CommandOutput("losetup -d " + device_);
  }
  const std::string& device() const { return device_; }
  const std::string& target() const { return target_; }

 private:
  VolumeFixture fixture_;
  std::string device_;
  std::string target_;
};

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Time from the mount call to the watcher holding the change; the counter
// after_mount_returned_ms leaves out the mount call's own work.
void BM_MountToEvent(benchmark::State& state) {
  LoopImage loop;
  if (loop.device().empty()) {
    state.SkipWithError("no loop device: real mounts need root, losetup and mkfs.ext2");
    return;
  }
  std::unique_ptr<DeviceWatch> watch;
  if (DeviceWatch::Open(VolumeSources(), &watch) != 0) {
    state.SkipWithError("cannot watch the mount table");
    return;
  }
  auto wait_for = [&](bool added) {
    for (;;) {
      std::vector<MountChange> changes;
      if (watch->Wait() != 0 || watch->TakeChanges(&changes) != 0) return Clock::now();
      for (const MountChange& change : changes) {
        if (change.added == added && change.mount_point == loop.target()) return Clock::now();
      }
    }
  };
  double unmount_seconds = 0;
  double after_return_seconds = 0;
  for (auto _ : state) {
    Clock::time_point seen;
    std::thread watcher([&] { seen = wait_for(true); });
    const Clock::time_point start = Clock::now();
    if (MountFileSystem(loop.device(), loop.target(), "ext2") != 0) {
      watch->Wake();
      watcher.join();
      state.SkipWithError("mounting is not permitted here");
      return;
    }
    const Clock::time_point returned = Clock::now();
    watcher.join();
    state.SetIterationTime(Seconds(seen - start));
    after_return_seconds += Seconds(seen - returned);
    std::thread unwatcher([&] { seen = wait_for(false); });
    const Clock::time_point unmount_start = Clock::now();
    UnmountFileSystem(loop.target(), false);
    unwatcher.join();
    unmount_seconds += Seconds(seen - unmount_start);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["after_mount_returned_ms"] = after_return_seconds * 1e3 / iterations;
  state.counters["unmount_to_event_ms"] = unmount_seconds * 1e3 / iterations;
}
BENCHMARK(BM_MountToEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// A btrfs volume with ten subvolumes and `deep` more, each at the end of a
// chain of 2,100 folders (deeper below the top than the kernel's lookup can
// name them, as any user who may make folders can make them), mounted alone
// in a mount namespace of the row's own.
class DeepSubvolumes {
 public:
  // False, with the reason in `state`, where real btrfs cannot be made.
  bool Make(benchmark::State& state, int deep) {
    const std::string image = fixture_.root() + "/deep.img";
    top_ = fixture_.Directory("top");
    changing_ = fixture_.Directory("changing");
    if (own_mounts_.Enter() != 0) {
      state.SkipWithError("no mount namespace of its own: real btrfs needs root");
      return false;
    }
    const std::string make =
        "truncate -s 256M '" + image + "' && mkfs.btrfs -q '" + image + "' >/dev/null 2>&1 && " +
        "mount -o loop '" + image + "' '" + top_ + "' && cd '" + top_ + "' && seq 10 | " +
        "xargs -I@ btrfs -q subvolume create s@ >/dev/null && /usr/bin/python3 -c '" +
        "import os, subprocess, sys\n"
        "for chain in range(int(sys.argv[1])):\n"
        "    os.chdir(sys.argv[2])\n"
        "    os.mkdir(\"c%d\" % chain)\n"
        "    os.chdir(\"c%d\" % chain)\n"
        "    for _ in range(2100):\n"
        "        os.mkdir(\"d\")\n"
        "        os.chdir(\"d\")\n"
        "    subprocess.run([\"btrfs\", \"-q\", \"subvolume\", \"create\", \"deep\"], check=True)\n"
        "' " + std::to_string(deep) + " '" + top_ + "'";
    if (std::system(make.c_str()) != 0) {
      state.SkipWithError("no btrfs volume: it needs root, mount, mkfs.btrfs and btrfs");
      return false;
    }
    return true;
  }

  // What the files of one of the ordinary subvolumes carry as st_dev.
  uint64_t OrdinarySubvolumeNumber() const {
    uint64_t mount_id = 0;
    uint64_t number = 0;
    SubvolumeAt(top_ + "/s1", &mount_id, &number);
    return number;
  }

  // Mounts a memory file system, or unmounts it again: the table changes.
  void ChangeTheTable() {
    if (mounted_) {
      UnmountFileSystem(changing_, false);
    } else {
      MountFileSystem("tmpfs", changing_, "tmpfs");
    }
    mounted_ = !mounted_;
  }

 private:
  VolumeFixture fixture_;
  // Left, and its mounts gone with it, before the fixture's folder goes.
  PrivateMountNamespace own_mounts_;
  std::string top_;
  std::string changing_;
  bool mounted_ = false;
};

// Numbers no mount and no subvolume carries (a detached mount's, say): each
// ask a miss.
uint64_t NumberOnNoMount(int i) { return MakeDeviceNumber(0, 1000000 + static_cast<uint32_t>(i)); }

// A client's first search, over a volume with `range(0)` deep subvolumes:
// it walks their parent's folders, within a bound.
void BM_FirstSearchWithDeepSubvolumes(benchmark::State& state) {
  DeepSubvolumes volume;
  if (!volume.Make(state, static_cast<int>(state.range(0)))) return;
  for (auto _ : state) {
    VolumeQueries queries;
    benchmark::DoNotOptimize(queries.SerialOfDevice(NumberOnNoMount(0)));
  }
}
BENCHMARK(BM_FirstSearchWithDeepSubvolumes)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

// The first ask after a mount change, by a client that searched before,
// from `range(1)` threads at once, for an ordinary subvolume's number
// (`range(2)` 0) or a number on no mount (1): with `range(0)` deep
// subvolumes it should cost about what it costs without them, not a walk
// again, and one search should serve all the threads. (A miss looks at the
// deep subvolumes again, which costs a path as long as theirs each.)
void BM_SearchAfterAMountChange(benchmark::State& state) {
  DeepSubvolumes volume;
  if (!volume.Make(state, static_cast<int>(state.range(0)))) return;
  const uint64_t number =
      state.range(2) == 0 ? volume.OrdinarySubvolumeNumber() : NumberOnNoMount(0);
  VolumeQueries queries;
  queries.SerialOfDevice(NumberOnNoMount(0));
  for (auto _ : state) {
    state.PauseTiming();
    volume.ChangeTheTable();
    state.ResumeTiming();
    std::vector<std::thread> askers;
    for (int64_t i = 0; i < state.range(1); ++i) {
      askers.emplace_back([&] { benchmark::DoNotOptimize(queries.SerialOfDevice(number)); });
    }
    for (std::thread& asker : askers) asker.join();
  }
}
BENCHMARK(BM_SearchAfterAMountChange)
    ->ArgsProduct({{0, 10}, {1, 4}, {0, 1}})
    ->ArgNames({"deep", "threads", "miss"})
    ->Unit(benchmark::kMillisecond);

// A btrfs volume laid out by a shell script run in its top folder, mounted
// alone in a mount namespace of the row's own, its folders open to every
// user on the way to it.
class LaidOutVolume {
 public:
  // False, with the reason in `state`, where real btrfs cannot be made.
  bool Make(benchmark::State& state, const std::string& script) {
    const std::string image = fixture_.root() + "/laid-out.img";
    top_ = fixture_.Directory("top");
    if (own_mounts_.Enter() != 0) {
      state.SkipWithError("no mount namespace of its own: real btrfs needs root");
      return false;
    }
    const std::string make =
        "chmod 755 '" + fixture_.root() + "' && truncate -s 512M '" + image +
        "' && mkfs.btrfs -q '" + image + "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" +
        top_ + "' && cd '" + top_ + "' && " + script;
    if (std::system(make.c_str()) != 0) {
      state.SkipWithError("no btrfs volume: it needs root, mount, mkfs.btrfs and btrfs");
      return false;
    }
    return true;
  }

 private:
  VolumeFixture fixture_;
  // Left, and its mounts gone with it, before the fixture's folder goes.
  PrivateMountNamespace own_mounts_;
  std::string top_;
};

// File access as an ordinary user for the calling thread (its file-system
// ids, which drop root's file capabilities), while it lives.
class AsOrdinaryUser {
 public:
  AsOrdinaryUser() {
    syscall(SYS_setfsgid, 65534);
    syscall(SYS_setfsuid, 65534);
  }
  ~AsOrdinaryUser() {
    syscall(SYS_setfsuid, 0);
    syscall(SYS_setfsgid, 0);
  }
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;
};

// One miss asked again by an ordinary user, over a volume with 100
// subvolumes of which, where `range(0)` is 1 or 2, one only root may read:
// empty (1), it hides nothing and should cost next to nothing; holding a
// file (2), it could hide a subvolume that moves out of it into sight
// unseen, and each miss is a search.
void BM_RepeatedMissAsUser(benchmark::State& state) {
  LaidOutVolume volume;
  const std::string lock = state.range(0) == 0   ? ""
                           : state.range(0) == 1 ? " && chmod 700 s1"
                                                 : " && touch s1/file && chmod 700 s1";
  if (!volume.Make(state, "seq 100 | xargs -I@ btrfs -q subvolume create s@ >/dev/null" + lock)) {
    return;
  }
  VolumeQueries queries;
  const AsOrdinaryUser user;
  for (auto _ : state) benchmark::DoNotOptimize(queries.SerialOfDevice(NumberOnNoMount(0), 0));
}
BENCHMARK(BM_RepeatedMissAsUser)
    ->ArgName("locked")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

// One miss asked again by root, over a volume of 200,000 files (more than
// one search may walk) and a subvolume at the end of a chain of 2,100
// folders, which a mount over the chain's first folder hides where
// `range(0)` is 1: a walk that can never finish should cost next to
// nothing per ask, not a walk each.
void BM_RepeatedMissUnreachableDeep(benchmark::State& state) {
  LaidOutVolume volume;
  const std::string script =
      "mkdir many && /usr/bin/python3 -c '"
      "import os, subprocess, sys\n"
      "for index in range(200000):\n"
      "    os.mknod(\"many/f%d\" % index)\n"
      "os.mkdir(\"c\")\n"
      "os.chdir(\"c\")\n"
      "for _ in range(2100):\n"
      "    os.mkdir(\"d\")\n"
      "    os.chdir(\"d\")\n"
      "subprocess.run([\"btrfs\", \"-q\", \"subvolume\", \"create\", \"deep\"], check=True)\n"
      "'" +
      std::string(state.range(0) != 0 ? " && mount -t tmpfs cover c/d" : "");
  if (!volume.Make(state, script)) return;
  VolumeQueries queries;
  for (auto _ : state) benchmark::DoNotOptimize(queries.SerialOfDevice(NumberOnNoMount(0), 0));
}
BENCHMARK(BM_RepeatedMissUnreachableDeep)
    ->ArgName("covered")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// A btrfs volume with many subvolumes, mounted in a private mount namespace
// with some binds of its top folder: what a search for a subvolume's number
// looks through. Made once for all the rows that use it.
class ManySubvolumes {
 public:
  // Null, with the reason in `state`, where real btrfs cannot be made.
  static ManySubvolumes* Get(benchmark::State& state, int subvolumes, int binds) {
    // Left at exit, its mounts gone with its namespace before its folder.
    static ManySubvolumes made;
    static const bool usable = made.Make(subvolumes);
    if (!usable || !made.BindTo(binds)) {
      state.SkipWithError("no btrfs volume: it needs root, mount, mkfs.btrfs and btrfs");
      return nullptr;
    }
    return &made;
  }

 private:
  bool Make(int subvolumes) {
    if (own_mounts_.Enter() != 0) return false;
    const std::string image = fixture_.root() + "/many.img";
    top_ = fixture_.Directory("top");
    const std::string make =
        "truncate -s 256M '" + image + "' && mkfs.btrfs -q '" + image + "' >/dev/null 2>&1 && " +
        "mount -o loop '" + image + "' '" + top_ + "' && cd '" + top_ + "' && seq " +
        std::to_string(subvolumes) + " | xargs -I@ btrfs -q subvolume create s@ >/dev/null";
    return std::system(make.c_str()) == 0;
  }

  // Binds the top folder at `binds` folders in all, no fewer or more.
  bool BindTo(int binds) {
    for (; bound_ < binds; ++bound_) {
      const std::string folder = fixture_.Directory("bind" + std::to_string(bound_));
      if (std::system(("mount --bind '" + top_ + "' '" + folder + "'").c_str()) != 0) return false;
    }
    for (; bound_ > binds; --bound_) {
      const std::string folder = fixture_.root() + "/bind" + std::to_string(bound_ - 1);
      if (UnmountFileSystem(folder, false) != 0) return false;
    }
    return true;
  }

  VolumeFixture fixture_;
  PrivateMountNamespace own_mounts_;
  std::string top_;
  int bound_ = 0;
};

// `range(0)` such numbers asked in turn, for a file older than any search:
// after the first, each ask should cost what a repeated miss costs, not a
// search of every subvolume.
void BM_MissesInTurn(benchmark::State& state) {
  if (ManySubvolumes::Get(state, 1000, 0) == nullptr) return;
  VolumeQueries queries;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        queries.SerialOfDevice(NumberOnNoMount(i++ % static_cast<int>(state.range(0))), 0));
  }
}
BENCHMARK(BM_MissesInTurn)->Arg(2)->Arg(9)->Unit(benchmark::kMicrosecond);

// The baseline: one miss asked again and again.
void BM_RepeatedMiss(benchmark::State& state) {
  if (ManySubvolumes::Get(state, 1000, 0) == nullptr) return;
  VolumeQueries queries;
  for (auto _ : state) benchmark::DoNotOptimize(queries.SerialOfDevice(NumberOnNoMount(0), 0));
}
BENCHMARK(BM_RepeatedMiss)->Unit(benchmark::kMicrosecond);

// One miss asked again by number alone, as the table's calls by device
// number ask, which know no file time.
void BM_RepeatedMissByNumber(benchmark::State& state) {
  if (ManySubvolumes::Get(state, 1000, 0) == nullptr) return;
  VolumeQueries queries;
  for (auto _ : state) benchmark::DoNotOptimize(queries.SerialOfDevice(NumberOnNoMount(0)));
}
BENCHMARK(BM_RepeatedMissByNumber)->Unit(benchmark::kMicrosecond);

// One miss asked again while sysfs's btrfs folders are hidden (as in a
// container), so that sysfs does not tell how far the volume has gone.
void BM_RepeatedMissWithoutSysfs(benchmark::State& state) {
  if (ManySubvolumes::Get(state, 1000, 0) == nullptr) return;
  if (MountFileSystem("tmpfs", "/sys/fs/btrfs", "tmpfs") != 0) {
    state.SkipWithError("cannot hide /sys/fs/btrfs");
    return;
  }
  VolumeQueries queries;
  for (auto _ : state) benchmark::DoNotOptimize(queries.SerialOfDevice(NumberOnNoMount(0), 0));
  UnmountFileSystem("/sys/fs/btrfs", false);
}
BENCHMARK(BM_RepeatedMissWithoutSysfs)->Unit(benchmark::kMicrosecond);

// One search for a number from a fresh table, over 1000 subvolumes shown
// through the top mount and `range(0)` binds of it: it should cost as much
// with binds as without.
void BM_SubvolumeSearchWithBinds(benchmark::State& state) {
  if (ManySubvolumes::Get(state, 1000, static_cast<int>(state.range(0))) == nullptr) return;
  for (auto _ : state) {
    VolumeQueries queries;
    benchmark::DoNotOptimize(queries.SerialOfDevice(NumberOnNoMount(0), 0));
  }
}
BENCHMARK(BM_SubvolumeSearchWithBinds)->Arg(0)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

// One reading of the mount table by a watcher, with the btrfs volume bound
// at `range(0)` folders: a bind should cost what any mount costs, not a look
// through sysfs of its own.
void BM_WatcherReadingWithBinds(benchmark::State& state) {
  if (ManySubvolumes::Get(state, 1000, static_cast<int>(state.range(0))) == nullptr) return;
  std::unique_ptr<DeviceWatch> watch;
  if (DeviceWatch::Open(VolumeSources(), &watch) != 0) {
    state.SkipWithError("cannot watch the mount table");
    return;
  }
  for (auto _ : state) {
    std::vector<MountChange> changes;
    benchmark::DoNotOptimize(watch->TakeChanges(&changes));
  }
}
BENCHMARK(BM_WatcherReadingWithBinds)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A waiting watcher costs no CPU: the process's CPU time over one idle
// second, less that of a waiter woken at once; and the time from Wake to the
// waiter's return (what Stop waits for).
double WaitCpuMillis(DeviceWatch& watch, std::chrono::milliseconds idle,
                     Clock::duration* wake_to_return) {
  Clock::time_point returned;
  const std::clock_t cpu_before = std::clock();
  std::thread waiter([&] {
    watch.Wait();
    returned = Clock::now();
  });
  std::this_thread::sleep_for(idle);
  const Clock::time_point woken = Clock::now();
  watch.Wake();
  waiter.join();
  *wake_to_return = returned - woken;
  return 1e3 * static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
}

void BM_IdleWatcher(benchmark::State& state) {
  std::unique_ptr<DeviceWatch> watch;
  if (DeviceWatch::Open(VolumeSources(), &watch) != 0) {
    state.SkipWithError("cannot watch the mount table");
    return;
  }
  double idle_cpu_ms = 0;
  for (auto _ : state) {
    Clock::duration wake_to_return;
    const double at_once = WaitCpuMillis(*watch, std::chrono::milliseconds(0), &wake_to_return);
    idle_cpu_ms += WaitCpuMillis(*watch, std::chrono::seconds(1), &wake_to_return) - at_once;
    state.SetIterationTime(Seconds(wake_to_return));
  }
  state.counters["idle_cpu_ms_per_s"] =
      benchmark::Counter(idle_cpu_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IdleWatcher)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

}  // namespace
}  // namespace port
}  // namespace orbin
