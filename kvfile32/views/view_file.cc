/*
 * Opens a view as an entry in the environment's list of open files and releases what belongs to it
 * on closing. openView first has runtimeOpen create and open the runtime's object under the views
 * lock, then builds a record around its number, registers it and links it under the list lock.
 * Each failure after the object exists has to drop it again, since nothing else would hold its
 * number.
 */
#include "kvfile32/views/view_file.h"

#include <cstring>
#include <memory>

#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/views/runtime_binding.h"
#include "kvfile32/views/view_commands.h"
#include "kvfile32/views/views_lock.h"
#include "platform/dynlib.h"

namespace kv {
namespace {

enum : int32_t { kViewKeyBuffers = 4, kViewRecordBuffers = 3, kFieldSeparatorDefault = 138 };

// Reads at most `capacity` characters, so a field filled to its last byte without a terminator is
// still read within its bounds.
std::string boundedText(const char* text, size_t capacity) {
  return std::string(text, strnlen(text, capacity));
}

// The new view's record, not yet listed.
std::unique_ptr<OpenFile> newViewRecord(Environment& env, const char* name, int32_t object) {
  std::unique_ptr<OpenFile> file(new OpenFile());
  OpenFile& f = *file;
  f.view = 1;
  f.viewObject = object;
  // One byte is kept back for the terminator; a longer name is cut to fit.
  const size_t n = strnlen(name, sizeof f.path - 1);
  std::memcpy(f.path, name, n);
  f.path[n] = '\0';
  f.maxRecordLength = kViewRecordLength;
  f.dataLength = kViewRecordLength;
  f.recordBufSize = kViewRecordBufSize;
  f.keySegCount[0] = 1;
  f.segField[0] = 255;
  f.fieldSeparator = kFieldSeparatorDefault;
  f.autoSegment = -1;
  f.cipherStart = -1;
  f.scanContinues = 1;
  f.env = &env;
  f.viewPositions = new ViewPositions();
  // A single zeroed allocation holds four one-byte key buffers and then three record buffers, so
  // recordBuf starts at offset 4 and recordBuf2 at 4 + kViewRecordBufSize. The other pointers only
  // point into it; variableArea alone is passed to delete[].
  uint8_t* area = new uint8_t[kViewKeyBuffers + kViewRecordBuffers * kViewRecordBufSize]();
  f.variableArea = area;
  f.workKey = area;
  f.foundKey = area + 1;
  f.writeKey = area + 2;
  f.positionKey = area + 3;
  std::memset(area, 255, kViewKeyBuffers);
  f.recordBuf = area + kViewKeyBuffers;
  f.recordBuf2 = f.recordBuf + kViewRecordBufSize;
  f.recordBuf3 = f.recordBuf2 + kViewRecordBufSize;
  f.recordData = f.recordBuf;
  return file;
}

void freeView(OpenFile* file) {
  if (file == nullptr) return;
  freeViewState(*file);
  delete[] file->variableArea;
  delete file;
}

// The runtime's side of the open, under the views lock: binding, commands,
// object. 0 when the open fails quietly (the caller returns -1).
int32_t runtimeOpen(Environment& env, const std::string& viewPart) {
  RuntimeSearch search;
  search.runtimeDir = boundedText(env.runtimeDir, sizeof env.runtimeDir);
  search.workDir = boundedText(env.workDir, sizeof env.workDir);
  search.prefix = boundedText(env.prefix, sizeof env.prefix);

  std::string viewName = viewPart;
  std::string assignment;
  // openView has already cut the name after its first "@", so this finds the second one.
  // "F@VIEW@AB/JOE" arrives as "VIEW@AB/JOE" and gives the view name "VIEW" and the assignment
  // "AB/JOE".
  const size_t second = viewPart.find('@');
  if (second != std::string::npos) {
    viewName = viewPart.substr(0, second);
    assignment = viewPart.substr(second + 1);
  }
  // The folders and the user assignment go inside quoted values of text
  // commands; none of them may end a value or start another command.
  if (!fitsCommandText(search.workDir) || !fitsCommandText(search.prefix) || !fitsCommandText(assignment)) {
    raise(kErrCantOpen);
  }

  // Held from binding to the object's Open, so that another thread's
  // parameters cannot come between these and the object they are for.
  ViewsLockGuard lock;
  if (!bindRuntime(search)) {
    kvp::discardQuitMessage();
    return 0;
  }
  sendTextCommand(prefixCommand(viewSearchList(search.workDir, search.prefix)));
  if (env.dirtyRead.load() == 1) sendTextCommand("SET_PARAM 'XI'");
  sendTextCommand("SET_PARAM 'IZ'=1");
  sendTextCommand("SET_PARAM 'XF'=1");
  // Tests the separator, not the text: a name ending in "@" still sends the command, with both
  // values empty, while a name without a second "@" sends none.
  if (second != std::string::npos) sendTextCommand(userCommand(assignment));

  int32_t object = 0;
  if (!createViewObject(object)) return 0;
  RuntimeResult version;
  const bool answered = getViewProperty(object, RuntimeName::Version, version);
  // The version may come as an integer or as a floating point number; a result of another type,
  // such as text, counts as a failed check.
  const bool versionOk = answered && ((version.isNumber() && version.integer >= 1) ||
                                      (version.type == kValueReal && version.real >= 1));
  if (!versionOk) {
    dropViewObject(object);
    raise(kErrViewsVersion);
  }
  RuntimeResult opened;
  if (!callViewMethod(object, RuntimeName::Open, {RuntimeArgument::textValue(viewName)}, opened)) {
    dropViewObject(object);
    return 0;
  }
  // Cannot be 0 here, because createViewObject refuses 0; openView can therefore use 0 to mean
  // failure.
  return object;
}

}  // namespace

int32_t openView(Environment& env, const char* name) {
  // A name without "@" gives an empty view part, and the open is still attempted with it.
  const char* at = std::strchr(name, '@');
  const std::string viewPart = at != nullptr ? std::string(at + 1) : std::string();
  const int32_t object = runtimeOpen(env, viewPart);
  if (object == 0) return -1;

  std::unique_ptr<OpenFile> file;
  // The object already exists in the runtime, so an exception from here on must undo the
  // registration, the record and the object before it goes on to the caller.
  try {
    file = newViewRecord(env, name, object);
    ListLockGuard list(env);
    registerFile(*file);
    // Linking comes after registerFile, the step that can fail, so the handler below never has to
    // take the record out of the list.
    file->nextInEnv = env.openFiles;
    env.openFiles = file.get();
  } catch (...) {
    if (file != nullptr && file->handle != 0) unregisterFile(*file);
    // release() makes the unique_ptr give up the record, which freeView deletes itself; otherwise
    // it would be deleted twice. If newViewRecord threw, the pointer is null and freeView returns
    // at once.
    freeView(file.release());
    dropViewObject(object);
    throw;
  }
  OpenFile* f = file.release();
  requireThreadState().currentFile = f;
  return f->handle;
}

// Drops the runtime's object and the view's own buffers but leaves the record and its variableArea
// allocated. Setting viewObject to 0 keeps a second call from dropping the same object number
// again.
void closeView(OpenFile& file) {
  if (file.viewObject != 0) {
    dropViewObject(file.viewObject);
    file.viewObject = 0;
  }
  freeViewState(file);
}

// Pointers are set to null after the delete, so running this again, as freeView does after a
// closeView, frees nothing twice.
void freeViewState(OpenFile& file) {
  delete[] file.viewBlock;
  file.viewBlock = nullptr;
  file.viewBlockLength = 0;
  file.viewBlockLeft = 0;
  file.viewBlockNext = 0;
  delete file.viewPositions;
  file.viewPositions = nullptr;
}

}  // namespace kv
