// The volume layer: a table refresh over fixture trees of growing size,
// against reading the same mount table alone; and, where real mounts are
// permitted, how soon a mount reaches a waiting watcher.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "port/device_watch.h"
#include "port/mount_control.h"
#include "port/mount_table.h"
#include "port/testing/volume_fixture.h"
#include "port/volume.h"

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
