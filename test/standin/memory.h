// What the stand-in emulator needs from the OS. One implementation per OS:
// memory_linux.cc, memory_win.cc.
#ifndef QUELLOR_STANDIN_MEMORY_H_
#define QUELLOR_STANDIN_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace standin {

// Each returns the memory placed at exactly address, or nullptr.
// A view of shared memory, as the emulator holds its guest memory.
void* mapSharedView(std::uint64_t address, std::size_t size);
// Views of one shared memory object of objectBytes, as the emulator maps
// its memory: each of sizeBytes from offsetBytes into the object, placed at
// address. Sets each view's mapped; false if any fails.
struct ObjectView {
  std::uint64_t address;
  std::uint64_t offsetBytes;
  std::size_t sizeBytes;
  void* mapped;
};
bool mapObjectViews(std::uint64_t objectBytes, ObjectView* views, std::size_t count);
// A view of shared memory that is reserved but not committed (a section
// made with SEC_RESERVE on Windows). Linux has no such view: there it is
// address space held as inaccessible private memory, as Linux reserves.
void* mapReservedView(std::uint64_t address, std::size_t size);
// True where the OS places memory mapped after other memory, at no address
// asked for, below it: Linux maps top-down, Windows bottom-up.
bool placesLaterMappingsLower();
// Private read-write memory.
void* mapPrivate(std::uint64_t address, std::size_t size);
// Reserved memory that can't be read.
void* mapNoAccess(std::uint64_t address, std::size_t size);

// Makes the shared memory objects that follow memfds, not files in
// /dev/shm as the emulator does. Linux only.
void makeObjectsAsMemfds();
// Names the shared memory objects that follow as the emulator names its
// own: "dolphin-emu.PID" in /dev/shm. Linux only.
void nameObjectsAsEmulator();
// The shared memory objects made so far stay open, as the emulator keeps
// its own object's descriptor (on Windows, the views keep them alive).
// Closes them all; their views stay.
void closeObjects();
// Closes the first object still open; its views stay.
void closeOldestObject();
// Shrinks the last object made to nothing, as a broken or hostile process
// could: the pages of its views then hold nothing at all. Linux only.
bool truncateLastObject();
// Puts memory that can't be read, or private read-write memory, in place of
// the memory at address, as the emulator puts no-access memory over its
// views when it closes. Linux only.
bool replaceWithNoAccess(std::uint64_t address, std::size_t size);
void* replaceWithPrivate(std::uint64_t address, std::size_t size);

// Hostile holders of the last object made, Linux only, each keeping its
// descriptor open. A write lease on it, never broken (its signal ignored).
bool leaseLastObject();
// From now on, on a thread of its own, puts a FIFO no one writes to on the
// object's descriptor number and the object back, without pause; a
// duplicate at a higher number keeps the object held.
bool flipLastObjectWithFifo();
// Makes the views at address no access at all (the same object's pages).
bool protectView(std::uint64_t address, std::size_t size);
bool unmapView(std::uint64_t address, std::size_t size);
// Maps a new object of objectBytes over the views, at their addresses;
// sets each view's mapped.
bool replaceObjectViews(std::uint64_t objectBytes, ObjectView* views, std::size_t count);
// Runs /bin/sleep in this process, the objects' descriptors kept open
// across the exec; returns only if it fails.
void execSleepKeepingObjects();

// The smallest unit in which mapNoAccess and mapPrivate place memory.
std::size_t allocationUnit();

std::uint32_t currentProcessId();

// Ends this process when the one that started it dies, where the OS can.
void endWithParent();

// Waits up to milliseconds, appending what arrives on standard input to
// *input; false once standard input has closed.
bool waitForInput(int milliseconds, std::string* input);

}  // namespace standin

#endif  // QUELLOR_STANDIN_MEMORY_H_
