// windows.volumes: the machine's volumes for the client's Python code, and
// the volume table service built from them.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "port/volume.h"
#include "windows/host_calls.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace orbin {
namespace windows {
namespace {

constexpr char kModuleDoc[] = "Volume information cache service.";
constexpr char kVolumeInfoDoc[] = "Volume information cache service.";
constexpr char kVolumeInformationDoc[] =
    "Retrieves volume information as per the win32 call of the same name.";
constexpr char kVolumePathNamesDoc[] =
    "Retrieves volume paths as per the win32 call of the same name.\n\n"
    "A name that is no volume (or no longer one) raises OSError rather than\n"
    "giving an empty list: a failed query is not an answer.";
constexpr char kListVolumeNamesDoc[] = "Returns a list of UNC volume names.";
constexpr char kFindVolumeIdDoc[] = "Get the volume ID from the VolumeInfo service.";
constexpr char kIsFatDoc[] = "Returns True if the filesystem is of the FAT family.";
constexpr char kAllVolumeEntriesDoc[] = "Returns the volume entry dictionary.";
constexpr char kVolumeNameGuidPattern[] = R"re(\\\\\?\\Volume\{([\w-]+)\}\\)re";
// The mount-point buffer starts this small and grows to what the query asks.
constexpr size_t kFirstPathNamesSize = 5;

// Module state, set once at import; the objects live as long as the process.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* raise_windows_error = nullptr;
  PyObject* fat_filesystems = nullptr;
  PyObject* is_fat_cache = nullptr;
};
ModuleState state;

port::VolumeQueries& Queries() {
  static port::VolumeQueries* const queries = new port::VolumeQueries();
  return *queries;
}

py::module_ Module() { return py::reinterpret_borrow<py::module_>(state.module); }

[[noreturn]] void RaiseFromErrno(int error) {
  RaiseWindowsError(py::reinterpret_borrow<py::object>(state.raise_windows_error), error);
}

py::dict IsFatCache() { return py::reinterpret_borrow<py::dict>(state.is_fat_cache); }

struct PyMemDeleter {
  void operator()(char* buffer) const { PyMem_Free(buffer); }
};
using PyMemBuffer = std::unique_ptr<char, PyMemDeleter>;

PyMemBuffer AllocatePathNames(size_t bytes) {
  PyMemBuffer buffer(static_cast<char*>(PyMem_Malloc(bytes)));
  if (!buffer) {
    PyErr_Format(PyExc_MemoryError, "Could not allocate %zu bytes.", bytes);
    throw py::error_already_set();
  }
  return buffer;
}

py::tuple InformationTuple(const port::VolumeInformation& info) {
  return py::make_tuple(FsDecode(info.label), py::int_(info.serial_number),
                        py::int_(info.max_component_length), py::int_(info.flags),
                        py::bytes(info.filesystem));
}

[[noreturn]] void RaiseIncorrectType(const char* argument, py::handle value) {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argument,
               "str or bytes", Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsExactText(py::handle value) {
  return PyUnicode_CheckExact(value.ptr()) || PyBytes_CheckExact(value.ptr());
}

// Runs a query of the system with the interpreter lock released: it may
// block (a hung network mount), and the host's other threads run meanwhile.
template <typename Query>
auto WithoutInterpreterLock(Query&& query) -> decltype(query()) {
  const bindings::ScopedInterpreterUnlock unlocked;
  return std::forward<Query>(query)();
}

// ---------------------------------------------------------------------------
// Volume queries.

py::tuple GetVolumeInformationByHandle(py::handle handle) {
  const int64_t value = HandleValue(handle);
  port::VolumeInformation info;
  // Descriptors are ints: a larger value names no open file.
  const int error = value < 0 || value > INT32_MAX ? EBADF : WithoutInterpreterLock([&] {
    return Queries().GetVolumeInformationByFd(static_cast<int>(value), &info);
  });
  if (error != 0) RaiseFromErrno(error);
  return InformationTuple(info);
}

py::tuple GetVolumeInformation(py::handle path) {
  if (path.is_none()) throw py::type_error("Expected str or bytes, got None");
  if (!IsExactText(path)) RaiseIncorrectType("path", path);
  std::string query = FsEncode(path);
  // A root is named with its closing separator, as a volume name is.
  const char separator = port::IsVolumeName(query) ? '\\' : '/';
  if (query.empty() || query.back() != separator) query.push_back(separator);
  port::VolumeInformation info;
  if (const int error =
          WithoutInterpreterLock([&] { return Queries().GetVolumeInformation(query, &info); });
      error != 0) {
    RaiseFromErrno(error);
  }
  return InformationTuple(info);
}

// What the path-names query does with a name that is no volume.
enum class UnknownVolume { kRaise, kNoMountPoints };

py::list VolumePathNames(const std::string& name, UnknownVolume unknown) {
  size_t size = kFirstPathNamesSize;
  PyMemBuffer buffer = AllocatePathNames(size);
  size_t length = 0;
  for (;;) {
    const int error = WithoutInterpreterLock(
        [&] { return Queries().GetVolumePathNames(name, buffer.get(), size, &length); });
    if (error == 0) break;
    if (error == port::kMoreData) {
      Log(Module(), "debug", "%s isn't big enough, allocating %s bytes.", size, length);
      buffer.reset();
      size = length;
      buffer = AllocatePathNames(size);
      continue;
    }
    if (error == port::kUnknownVolume && unknown == UnknownVolume::kNoMountPoints) {
      return py::list();
    }
    Log(Module(), "error", "Could not write path names into %s-byte buffer.", size);
    RaiseFromErrno(error);
  }
  py::list paths;
  const std::string_view names(buffer.get(), length);
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find('\0', start);
    if (end == std::string_view::npos) end = names.size();
    if (end > start) paths.append(FsDecode(names.substr(start, end - start)));
    start = end + 1;
  }
  return paths;
}

py::list GetVolumePathNamesForVolumeName(py::handle guid_path) {
  if (!guid_path.is_none() && !IsExactText(guid_path)) RaiseIncorrectType("guid_path", guid_path);
  const std::string name = guid_path.is_none() ? std::string("None") : FsEncode(guid_path);
  return VolumePathNames(name, UnknownVolume::kRaise);
}

py::list ListVolumeNames() {
  std::vector<std::string> names;
  if (const int error = WithoutInterpreterLock([&] { return Queries().ListVolumeNames(&names); });
      error != 0) {
    RaiseFromErrno(error);
  }
  py::list volume_names;
  for (const std::string& name : names) {
    py::str current = FsDecode(name);
    if (py::len(volume_names) > 0 && current.equal(volume_names[py::len(volume_names) - 1])) {
      Log(Module(), "error", "FindNextVolume improperly returned same value %s", current);
      break;
    }
    volume_names.append(current);
  }
  return volume_names;
}

py::object VolumeIDFromSerialNumber(py::handle serial_number) {
  PyObject* formatted = PyNumber_Remainder(py::str("serial:%s").ptr(), serial_number.ptr());
  if (formatted == nullptr) throw py::error_already_set();
  if (!PyUnicode_CheckExact(formatted)) {
    const std::string type_name = Py_TYPE(formatted)->tp_name;
    Py_DECREF(formatted);
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "str", type_name.c_str());
    throw py::error_already_set();
  }
  PyUnicode_InternInPlace(&formatted);
  return py::reinterpret_steal<py::object>(formatted);
}

// The serial of the volume whose files carry `st_dev`: the number itself,
// but on btrfs, whose subvolumes each give their files a number of their
// own. Anything that is no device number is passed on as it is. A file's
// status-change time, where known, lets a number no search found answer
// unsearched (see SerialOfDevice).
py::object SerialOfDeviceNumber(py::handle st_dev,
                                std::optional<int64_t> status_changed_ns = std::nullopt) {
  if (!PyLong_Check(st_dev.ptr())) return py::reinterpret_borrow<py::object>(st_dev);
  const unsigned long long number = PyLong_AsUnsignedLongLong(st_dev.ptr());
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(st_dev);
  }
  if (!port::IsAnonymousDeviceNumber(number)) return py::reinterpret_borrow<py::object>(st_dev);
  const uint64_t serial = WithoutInterpreterLock(
      [&] { return Queries().SerialOfDevice(number, status_changed_ns); });
  return serial == number ? py::reinterpret_borrow<py::object>(st_dev) : py::int_(serial);
}

// st_ctime_ns where the stat result has it as an int; else none. Only a
// missing attribute is passed over: any other error (an interrupt) raises.
std::optional<int64_t> StatusChangedNs(py::handle stat_result) {
  PyObject* const raw = PyObject_GetAttrString(stat_result.ptr(), "st_ctime_ns");
  if (raw == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  const OwnedObject changed(py::reinterpret_steal<py::object>(raw));
  if (!PyLong_Check(changed.ptr())) return std::nullopt;
  const long long value = PyLong_AsLongLong(changed.ptr());
  if (value == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

py::object FindVolumeID(py::handle stat_result) {
  const OwnedObject st_dev(GetAttr(stat_result, "st_dev"));
  return bindings::CallPython(GetAttr(Module(), "_VolumeIDFromSerialNumber"),
                              SerialOfDeviceNumber(st_dev, StatusChangedNs(stat_result)));
}

py::object IsFAT(py::handle serial_number, py::handle handle) {
  const OwnedObject volume_id =
      bindings::CallPython(GetAttr(Module(), "_VolumeIDFromSerialNumber"), serial_number);
  py::dict cache = IsFatCache();
  if (cache.contains(volume_id)) return cache[volume_id];
  py::object filesystem;
  bindings::PythonError failure = bindings::CatchPythonError(
      [&] { filesystem = GetVolumeInformationByHandle(GetAttr(handle, "handle"))[4]; });
  if (failure) {
    if (!failure.Matches(PyExc_OSError)) failure.Throw();
    const bindings::ScopedHandledError handled(failure);
    Log(Module(), "exception", "WindowsError");
    return py::bool_(false);
  }
  const OwnedObject lowered = bindings::CallPython(GetAttr(filesystem, "lower"));
  const bool is_fat = PySet_Contains(state.fat_filesystems, lowered.ptr()) == 1;
  cache[volume_id] = py::bool_(is_fat);
  return py::bool_(is_fat);
}

// ---------------------------------------------------------------------------
// The volume table.

void VolumeInfoInit(py::object self) {
  self.attr("_volume_ids") = py::dict();
  self.attr("_volume_entries") = py::dict();
  self.attr("_lock") = Module().attr("platform_utils").attr("Lock")();
}

// `dict[key] = value`; hashing the key may run Python code.
void SetItem(const py::dict& dict, py::handle key, py::handle value) {
  if (bindings::RunPython([&] { return PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()); }) !=
      0) {
    throw bindings::RunPython([] { return py::error_already_set(); });
  }
}

// Calls `callable(**keywords)`, guarded as CallPython guards a call.
py::object CallWithKeywords(py::handle callable, const py::dict& keywords) {
  const py::tuple no_arguments;
  PyObject* result = bindings::RunPython(
      [&] { return PyObject_Call(callable.ptr(), no_arguments.ptr(), keywords.ptr()); });
  if (result == nullptr) throw bindings::RunPython([] { return py::error_already_set(); });
  return py::reinterpret_steal<py::object>(result);
}

// Logs a failed per-volume step at exception level, with the error that
// the host's raiser makes of `error` as the exception being handled. What
// the raiser gives that is not an ordinary exception propagates.
void LogFailure(int error, const char* format, py::handle argument) {
  bindings::PythonError failure = bindings::CatchPythonError([&] { RaiseFromErrno(error); });
  if (!failure.Matches(PyExc_Exception)) failure.Throw();
  const bindings::ScopedHandledError handled(failure);
  Log(Module(), "exception", format, argument);
}

// A volume as the listing named it, and what the system said of it. A name
// that does not encode fails the mount-point step.
struct ListedVolume {
  py::object name;
  std::string path;
  bindings::PythonError unencodable;
  port::VolumeReport report;
};

std::vector<ListedVolume> ListedVolumes(const py::object& listing) {
  PyObject* names = bindings::RunPython([&] { return PySequence_List(listing.ptr()); });
  if (names == nullptr) throw bindings::RunPython([] { return py::error_already_set(); });
  std::vector<ListedVolume> volumes;
  for (py::handle name : py::reinterpret_steal<py::list>(names)) {
    ListedVolume volume;
    volume.name = py::reinterpret_borrow<py::object>(name);
    volume.unencodable = bindings::CatchPythonError(
        [&] { volume.path = bindings::RunPython([&] { return FsEncode(name); }); });
    if (volume.unencodable && !volume.unencodable.Matches(PyExc_Exception)) {
      volume.unencodable.Throw();
    }
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

// Asks the system about every listed volume, all with the interpreter lock
// released: file-system queries may block, and no Python object is touched.
// A name that does not encode is asked as "", which is no volume.
void GatherReports(std::vector<ListedVolume>* volumes) {
  std::vector<std::string> paths;
  for (const ListedVolume& volume : *volumes) paths.push_back(volume.path);
  std::vector<port::VolumeReport> reports;
  {
    const bindings::ScopedInterpreterUnlock unlocked;
    reports = Queries().ReportVolumes(paths);
  }
  for (size_t i = 0; i < reports.size(); ++i) (*volumes)[i].report = std::move(reports[i]);
}

// The bytes the mount-point query of a volume needs for `mount_points`.
size_t PathNamesSize(const std::vector<std::string>& mount_points) {
  size_t size = 1;
  for (const std::string& path : mount_points) size += path.size() + 1;
  return size;
}

// The mount points as the refresh weighs them: the volume's root mounts,
// then binds of its folders, each kind shortest first (equal lengths in the
// system's order). A bind shows only part of the volume, so it stands in
// only when no root mount is left.
py::list RankedMountPoints(const port::VolumeReport& report) {
  struct Ranked {
    bool is_bind;
    Py_ssize_t length;
    py::str path;
  };
  std::vector<Ranked> ranked;
  for (size_t i = 0; i < report.mount_points.size(); ++i) {
    py::str path = FsDecode(report.mount_points[i]);
    const Py_ssize_t length = PyUnicode_GetLength(path.ptr());
    ranked.push_back({i >= report.root_mounts, length, std::move(path)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.is_bind, a.length) < std::tie(b.is_bind, b.length);
  });
  py::list paths;
  for (const Ranked& entry : ranked) paths.append(entry.path);
  return paths;
}

// One volume's entry, or None when it is skipped.
py::object VolumeEntryFor(const ListedVolume& volume) {
  const py::module_ module = Module();
  const py::handle volume_name = volume.name;
  if (volume.unencodable) {
    const bindings::ScopedHandledError handled(volume.unencodable);
    Log(module, "exception", "Could not determine mount point for %s", volume_name);
    return py::none();
  }
  const port::VolumeReport& report = volume.report;
  if (report.error == 0 && PathNamesSize(report.mount_points) > kFirstPathNamesSize) {
    Log(module, "debug", "%s isn't big enough, allocating %s bytes.", kFirstPathNamesSize,
        PathNamesSize(report.mount_points));
  }
  if (report.error != 0 && report.error != port::kUnknownVolume) {
    Log(module, "error", "Could not write path names into %s-byte buffer.", kFirstPathNamesSize);
    LogFailure(report.error, "Could not determine mount point for %s", volume_name);
    return py::none();
  }
  // A volume gone since the listing, at whichever step it was missed.
  if (report.error == port::kUnknownVolume || report.mount_points.empty()) {
    Log(module, "debug", "Volume %s has no mount point. Skipping.", volume_name);
    return py::none();
  }
  const py::list mount_points = RankedMountPoints(report);
  if (report.mount_points.size() > 1) {
    Log(module, "debug", "Got multiple mounts for %s: %s", volume_name, mount_points);
  }
  const py::object mount_point = mount_points[0];
  if (report.information_error != 0) {
    LogFailure(report.information_error, "Unable to fetch volume info for %r, skipping.",
               mount_point);
    return py::none();
  }
  const py::tuple info = InformationTuple(report.information);
  const py::object volume_entry = GetAttr(module, "volume_entry");
  const OwnedObject device_type = bindings::CallPython(
      GetAttr(GetAttr(module, "DRIVE_TYPE_MAP"), "get"), static_cast<uint32_t>(report.drive_type),
      GetAttr(GetAttr(volume_entry, "DeviceType"), "UNKNOWN"));
  py::object volume_uuid = py::none();
  const OwnedObject match =
      bindings::CallPython(GetAttr(GetAttr(module, "VOLUME_NAME_GUID_MATCHER"), "match"),
                           volume_name);
  if (TruthOf(match)) {
    const OwnedObject guid = bindings::CallPython(GetAttr(match, "group"), 1);
    volume_uuid = bindings::CallPython(GetAttr(guid, "encode"), "ascii");
  }
  const py::object serial_number = info[1];
  py::dict keywords;
  keywords["volume"] =
      bindings::CallPython(GetAttr(module, "_VolumeIDFromSerialNumber"), serial_number);
  keywords["mountpoint"] = mount_point;
  keywords["device_file"] = volume_name;
  keywords["device_number"] = serial_number;
  keywords["uuid"] = volume_uuid;
  keywords["model"] = py::none();
  keywords["device_type"] = device_type;
  keywords["label"] = info[0];
  keywords["filesystem"] = py::bytes(AsciiLower(report.information.filesystem));
  keywords["size"] = py::int_(report.total_bytes);
  return CallWithKeywords(GetAttr(volume_entry, "VolumeEntry"), keywords);
}

// The refresh: what the system says is gathered with the interpreter lock
// released, then the entries are built from it with the lock held.
py::object RefreshVolumeTable(py::handle self, py::handle current_volume_ids) {
  py::object volume_ids = GetAttr(self, "_volume_ids");
  if (!volume_ids.is(current_volume_ids)) return volume_ids;
  const py::module_ module = Module();
  Log(module, "info", "Refreshing volume information table.");
  const py::object clock = GetAttr(GetAttr(module, "utils"), "GetMonotonicTime");
  const OwnedObject start_time = bindings::CallPython(clock);
  py::dict new_volume_ids;
  py::dict new_volume_entries;
  std::vector<ListedVolume> listed =
      ListedVolumes(bindings::CallPython(GetAttr(module, "_ListVolumeNames")));
  GatherReports(&listed);
  for (const ListedVolume& volume : listed) {
    const OwnedObject entry = VolumeEntryFor(volume);
    if (!entry.is_none()) SetItem(new_volume_entries, GetAttr(entry, "volume"), entry);
  }
  SetAttr(self, "_volume_ids", new_volume_ids);
  SetAttr(self, "_volume_entries", new_volume_entries);
  // Answers cached before the new table would outlive it if logging failed.
  IsFatCache().clear();
  Log(module, "info", "Got new volume entries: %r", new_volume_entries);
  const OwnedObject end_time =
      bindings::CallPython(GetAttr(GetAttr(module, "utils"), "GetMonotonicTime"));
  const OwnedObject elapsed = bindings::RunPython([&] { return end_time - start_time; });
  Log(module, "info", "Volume information refresh complete in %gs.", elapsed);
  return new_volume_ids;
}

// A part of an exception for the lock's __exit__, None where it has none:
// an error that C code raised and no Python frame passed on has no
// traceback.
py::handle OrNone(py::handle part) { return part ? part : py::handle(Py_None); }

// The refresh inside `with self._lock:`. Whatever leaves the refresh, a C++
// exception too, reaches the lock's __exit__ as a Python error taken out of
// its handler; what __exit__ raises reaches the caller in its place.
py::object PopulateVolumeTable(py::object self, py::object current_volume_ids) {
  const py::object lock = GetAttr(self, "_lock");
  const py::object exit = GetAttr(lock, "__exit__");
  const OwnedObject entered = bindings::CallPython(GetAttr(lock, "__enter__"));
  py::object result;
  bindings::PythonError failure =
      CatchAnyError([&] { result = RefreshVolumeTable(self, current_volume_ids); });
  if (!failure) {
    const OwnedObject exited = bindings::CallPython(exit, py::none(), py::none(), py::none());
    return result;
  }
  const OwnedObject swallowed = bindings::CallPython(
      exit, OrNone(failure.type()), OrNone(failure.value()), OrNone(failure.trace()));
  if (TruthOf(swallowed)) return py::none();
  failure.Throw();
}

py::object AllVolumeEntries(py::object self, py::object force_update) {
  const py::object entries = GetAttr(self, "_volume_entries");
  const Py_ssize_t size = bindings::RunPython([&] { return PyObject_Size(entries.ptr()); });
  if (size < 0) throw bindings::RunPython([] { return py::error_already_set(); });
  if (size == 0 || TruthOf(force_update)) {
    const OwnedObject token =
        bindings::CallPython(GetAttr(self, "_PopulateVolumeTable"), GetAttr(self, "_volume_ids"));
  }
  return bindings::CallPython(GetAttr(GetAttr(self, "_volume_entries"), "copy"));
}

py::object GetVolumeEntryForVolumeID(py::object self, py::object volume_id) {
  return bindings::CallPython(GetAttr(GetAttr(self, "_volume_entries"), "get"), volume_id);
}

py::object GetVolumeEntryForDeviceNumber(py::object self, py::object st_dev) {
  const OwnedObject volume_id =
      bindings::CallPython(GetAttr(self, "_FindVolumeIDForDeviceNumber"), st_dev);
  return bindings::CallPython(GetAttr(self, "GetVolumeEntryForVolumeID"), volume_id);
}

py::object FindVolumeIDForDeviceNumber(py::object, py::object st_dev) {
  return bindings::CallPython(GetAttr(Module(), "_VolumeIDFromSerialNumber"),
                              SerialOfDeviceNumber(st_dev));
}


py::object MakeVolumeInfoClass() {
  py::dict body;
  body["__module__"] = "windows.volumes";
  body["__doc__"] = kVolumeInfoDoc;
  const py::object type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  const py::object object =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  py::object cls = type("VolumeInfo", py::make_tuple(object), body);
  cls.attr("__init__") =
      ForwardingFunction("windows.volumes", "VolumeInfo.__init__", "__init__",
                         py::cpp_function(&VolumeInfoInit, py::name("_VolumeInfoInit")));
  AddMethod(cls, "FindVolumeID",
            [](py::object, py::object stat_result) { return FindVolumeID(stat_result); },
            py::arg("stat_result"), kFindVolumeIdDoc);
  AddMethod(cls, "AllVolumeEntries", &AllVolumeEntries,
            py::arg("force_update") = false, kAllVolumeEntriesDoc);
  AddMethod(cls, "GetVolumeEntryForVolumeID", &GetVolumeEntryForVolumeID,
            py::arg("volume_id"));
  AddMethod(cls, "GetVolumeEntryForDeviceNumber", &GetVolumeEntryForDeviceNumber,
            py::arg("st_dev"));
  AddMethod(cls, "_FindVolumeIDForDeviceNumber", &FindVolumeIDForDeviceNumber,
            py::arg("st_dev"));
  AddMethod(cls, "_PopulateVolumeTable", &PopulateVolumeTable,
            py::arg("current_volume_ids"));
  return cls;
}

py::dict MakeDriveTypeMap(const py::object& device_type) {
  py::dict map;
  const char* const members[] = {"UNKNOWN", "UNKNOWN",   "REMOVABLE", "INTERNAL",
                                 "NETWORK", "REMOVABLE", "RAM"};
  for (int code = 0; code < 7; ++code) map[py::int_(code)] = device_type.attr(members[code]);
  return map;
}

void SetVolumeSources(py::handle mountinfo, py::handle sys, py::handle dev, py::handle udev_data,
                      std::optional<std::vector<std::string>> volume_names) {
  port::VolumeSources sources(FsEncode(mountinfo), FsEncode(sys), FsEncode(dev),
                              FsEncode(udev_data));
  sources.volume_names = std::move(volume_names);
  // A query may hold the sources while the system is slow to answer.
  WithoutInterpreterLock([&] { Queries().SetSources(std::move(sources)); });
}

// How many searches for subvolumes the module made, and how many folder
// entries their walks read: what a test counts of the work an ask cost.
py::tuple SubvolumeSearchCounts() {
  const port::VolumeQueries::SearchCounts counts = Queries().Counts();
  return py::make_tuple(counts.searches, counts.entries_walked);
}

void InitVolumes(py::module_& module) {
  state.module = module.ptr();
  module.def("GetVolumeInformationByHandle", &GetVolumeInformationByHandle, py::arg("handle"),
             kVolumeInformationDoc);
  module.def("GetVolumeInformation", &GetVolumeInformation, py::arg("path"),
             kVolumeInformationDoc);
  module.def("_GetVolumePathNamesForVolumeName", &GetVolumePathNamesForVolumeName,
             py::arg("guid_path"), kVolumePathNamesDoc);
  state.raise_windows_error = BindRaiseWindowsError().release().ptr();
  module.attr("logging") = py::module_::import("logging");
  module.attr("re") = py::module_::import("re");
  module.attr("utils") = py::module_::import("common.utils");
  module.attr("volume_entry") = py::module_::import("common.volume_entry");
  module.attr("service") = py::module_::import("common.service").attr("service");
  module.attr("platform_utils") = py::module_::import("platforms.platform_utils");
  module.attr("LOGGER") = module.attr("logging").attr("getLogger")(module.attr("__name__"));
  module.attr("DRIVE_TYPE_MAP") =
      MakeDriveTypeMap(module.attr("volume_entry").attr("DeviceType"));
  module.attr("VOLUME_NAME_GUID_MATCHER") =
      module.attr("re").attr("compile")(kVolumeNameGuidPattern);
  state.fat_filesystems =
      py::frozenset(py::make_tuple(py::bytes("fat32"), py::bytes("exfat"))).release().ptr();
  state.is_fat_cache = py::dict().release().ptr();
  module.def("_ListVolumeNames", &ListVolumeNames, kListVolumeNamesDoc);
  module.def("FindVolumeID", &FindVolumeID, py::arg("stat_result"), kFindVolumeIdDoc);
  module.def("_VolumeIDFromSerialNumber", &VolumeIDFromSerialNumber, py::arg("serial_number"));
  module.def("IsFAT", &IsFAT, py::arg("serial_number"), py::arg("handle"), kIsFatDoc);
  module.attr("VolumeInfo") = module.attr("service").attr("Singleton")(MakeVolumeInfoClass());
  module.def("_SubvolumeSearchCounts", &SubvolumeSearchCounts,
             "(searches, entries walked): the searches for btrfs subvolumes made so far,\n"
             "and the folder entries their walks read.");
  module.def("_SetVolumeSources", &SetVolumeSources, py::arg("mountinfo"), py::arg("sys"),
             py::arg("dev"), py::arg("udev_data") = port::VolumeSources().udev_data,
             py::arg("volume_names") = py::none(),
             "Reads the mount table, /sys, /dev and udev's database from other paths\n"
             "(fixture trees); `volume_names`, when given, is listed in place of the\n"
             "table's volumes.");
}

PyModuleDef module_def;

}  // namespace
}  // namespace windows
}  // namespace orbin

extern "C" PYBIND11_EXPORT PyObject* PyInit_volumes() {
  return orbin::windows::MakeModule("volumes", orbin::windows::kModuleDoc,
                                    &orbin::windows::module_def, &orbin::windows::InitVolumes,
                                    [] { orbin::windows::state = {}; });
}
