// SPDX-License-Identifier: MIT
// The host core: frames and their pool, MakeWritable, function registration and argument
// binding, and the plug-in's lifetime.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>

#include "tests/support/memory_clip.h"

namespace velmor::testing {
namespace {

// Builds environments with poisoning off, so that frame bytes change only when a test or the host
// writes them, and drives the host through its public calls. The frame tests follow a buffer from
// allocation through sharing, copying and release, using reference counts and the pool's counters
// as evidence. The function tests register a recording callback, invoke it by name and inspect the
// bound arguments or the error text. The plug-in tests load a real library and check that it
// leaves the process once the environment and its clips are gone.
host::EnvironmentOptions Plain() {
  host::EnvironmentOptions options;
  options.poison = false;
  return options;
}

TEST(FramePool, RowsAreAlignedAndPitchIsRoundedUp) {
  host::Environment env(Plain());
  struct Case {
    int width, rowSize, pitch;
  };
  // YUY2 takes two bytes per pixel and the pitch is the row size rounded up to a multiple of 64:
  // 33 pixels make 66 bytes and a pitch of 128, while 1280 is already 20 times 64 and stays. A
  // width of 0 gives pitch 0, yet still an aligned, non-null pointer.
  for (const Case& c : {Case{1, 2, 64}, Case{32, 64, 64}, Case{33, 66, 128}, Case{640, 1280, 1280},
                        Case{0, 0, 0}}) {
    PVideoFrame frame = env.NewVideoFrame(MakeInfo(c.width, 3, VideoInfo::YUY2, 1));
    EXPECT_EQ(frame->GetRowSize(), c.rowSize);
    EXPECT_EQ(frame->GetPitch(), c.pitch);
    EXPECT_EQ(frame->GetHeight(), 3);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame->GetReadPtr()) % 64, 0u);
    EXPECT_EQ(frame->GetRefcount(), 1);
    EXPECT_NE(frame->GetWritePtr(), nullptr);
  }
}

TEST(FramePool, BuffersAreRecycledWithTheirOldBytesOrPoisoned) {
  for (bool poison : {false, true}) {
    host::EnvironmentOptions options = Plain();
    options.poison = poison;
    options.poisonValue = 0x5A;
    host::Environment env(options);
    const VideoInfo vi = MakeInfo(8, 2, VideoInfo::YUY2, 1);
    const uint8_t* first;
    {
      PVideoFrame frame = env.NewVideoFrame(vi);
      // Kept only as an address to compare once the frame is released at the end of this scope.
      first = frame->GetReadPtr();
      // Sixteen bytes are exactly the first row, 8 pixels of 2 bytes.
      std::memset(frame->GetWritePtr(), 0x11, 16);
    }
    PVideoFrame again = env.NewVideoFrame(vi);
    EXPECT_EQ(again->GetReadPtr(), first) << "the released buffer is handed out again";
    EXPECT_EQ(again->GetReadPtr()[0], poison ? 0x5A : 0x11);
    EXPECT_EQ(env.Frames().BufferCount(), 1u);
  }
}

TEST(FramePool, WritePointerOnlyForASingleHolderAndMakeWritableCopies) {
  host::Environment env(Plain());
  PVideoFrame frame = env.NewVideoFrame(MakeInfo(4, 2, VideoInfo::YUY2, 1));
  // A row is 8 bytes, so i / 8 picks the row and i % 8 the byte in it: i = 9 lands in row 1, byte
  // 1. Going through the pitch keeps the writes out of the padding.
  for (int i = 0; i < 16; ++i)
    frame->GetWritePtr()[(i / 8) * frame->GetPitch() + i % 8] = static_cast<uint8_t>(i);
  EXPECT_FALSE(env.MakeWritable(&frame)) << "already writable: nothing to copy";
  PVideoFrame shared = frame;
  EXPECT_EQ(frame->GetWritePtr(), nullptr);
  EXPECT_EQ(shared->GetWritePtr(), nullptr);
  EXPECT_TRUE(env.MakeWritable(&frame));
  EXPECT_NE(frame.get(), shared.get());
  EXPECT_NE(frame->GetWritePtr(), nullptr);
  // The copy must carry the picture over; the handle that asked for it moves to the new frame,
  // which leaves the old one with a single holder.
  EXPECT_EQ(FrameBytes(frame), FrameBytes(shared));
  EXPECT_EQ(shared->GetRefcount(), 1);
  EXPECT_NE(shared->GetWritePtr(), nullptr) << "the other handle is alone again";
  // Both handles have to be let go before the counters can reach zero.
  frame = nullptr;
  shared = nullptr;
  EXPECT_EQ(env.Frames().LiveFrames(), 0);
  EXPECT_EQ(env.Frames().LiveBuffers(), 0);
}

TEST(FramePool, HandleAssignmentTakesTheNewReferenceFirst) {
  host::Environment env(Plain());
  PVideoFrame frame = env.NewVideoFrame(MakeInfo(4, 2, VideoInfo::YUY2, 1));
  PVideoFrame& same = frame;
  frame = same;  // self-assignment must not free the frame on the way
  EXPECT_EQ(frame->GetRefcount(), 1);
  EXPECT_EQ(env.Frames().LiveFrames(), 1);
}

// Records the argument array it is called with (user data: a std::vector<AVSValue>).
AVSValue Echo(AVSValue args, void* userData, IScriptEnvironment*) {
  auto* seen = static_cast<std::vector<AVSValue>*>(userData);
  if (seen) {
    // Emptied first, so the vector holds the arguments of the latest call only.
    seen->clear();
    for (int i = 0; i < args.ArraySize(); ++i) seen->push_back(args[i]);
  }
  return AVSValue();
}

TEST(Functions, ArgumentsAreBoundToTheSignature) {
  host::Environment env(Plain());
  std::vector<AVSValue> args;
  // One required unnamed clip, then an optional integer, boolean and string that can also be given
  // by name.
  env.AddFunction("Probe", "c[mode]i[on]b[name]s", Echo, &args);
  PClip clip(new MemoryClip(MakeInfo(2, 1, VideoInfo::YUY2, 1), {Bytes(4)}));
  struct Case {
    std::vector<AVSValue> positional;
    std::vector<host::NamedArgument> named;
    const char* error;
  };
  // An empty error means the call binds. Arguments are counted from 1 and the name follows in
  // brackets when the signature has one, so a wrong first argument is reported without a name.
  // Named arguments match in any case, as "MODE" shows, and naming one already filled by position
  // is an error.
  const Case cases[] = {
      {{clip}, {}, ""},
      {{clip, 3, true, "x"}, {}, ""},
      {{clip}, {{"MODE", 2}}, ""},
      {{}, {}, "Probe: argument 1 (a clip) is missing"},
      {{clip, 1, true, "x", 5}, {}, "Probe: too many arguments (it takes 4)"},
      {{clip, true}, {}, "Probe: argument 2 (mode) must be an integer, not a boolean"},
      {{3}, {}, "Probe: argument 1 must be a clip, not an integer"},
      {{clip}, {{"speed", 1}}, "Probe: it has no argument named 'speed'"},
      {{clip, 1}, {{"mode", 2}}, "Probe: argument 'mode' is given twice"},
      {{clip}, {{"on", 1}}, "Probe: argument 3 (on) must be a boolean, not an integer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { env.Invoke("probe", c.positional, c.named); }), c.error);
  }
  // Absent optional arguments arrive undefined; named ones land in their place.
  env.Invoke("PROBE", {clip}, {{"name", "n"}});
  // All four slots arrive though only two were given; the assertion stops the test before the
  // indexing below could run off a shorter vector.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_TRUE(args[0].IsClip());
  EXPECT_FALSE(args[1].Defined());
  EXPECT_FALSE(args[2].Defined());
  EXPECT_STREQ(args[3].AsString(), "n");
  EXPECT_EQ(ErrorOf([&] { env.Invoke("Nothing", {}); }), "there is no function named 'Nothing'");
  EXPECT_TRUE(env.FunctionExists("pRoBe"));
}

TEST(Functions, ABadSignatureIsRefused) {
  host::Environment env(Plain());
  // In turn: an unknown type letter, an unclosed name, an empty name, a name with no type after
  // it, and an unknown letter after valid parts.
  for (const char* params : {"x", "[mode", "[]i", "[mode]", "c[a]q"}) {
    EXPECT_NE(ErrorOf([&] { env.AddFunction("Bad", params, Echo, nullptr); }), "") << params;
    EXPECT_FALSE(env.FunctionExists("Bad"));
  }
}

bool PluginIsLoaded() {
  // RTLD_NOLOAD gives a handle only if the library is already resident. Success still adds a
  // reference, so it must be closed again, or the probe itself would keep the plug-in loaded.
  void* handle = dlopen(VELMOR_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(Plugins, RegistersBothFunctionsAndUnloadsWhenItsClipsAreGone) {
  // If something else already held the library, the unload check at the end could not succeed, so
  // the test stops here.
  ASSERT_FALSE(PluginIsLoaded());
  const int clipsBefore = host::LiveClips();
  {
    host::Environment env(Plain());
    env.LoadPlugin(VELMOR_PLUGIN_PATH);
    const host::FunctionEntry* velmor = env.FindFunction("velmor");
    const host::FunctionEntry* mix = env.FindFunction("MASKEDMIX");
    ASSERT_TRUE(velmor && mix);
    EXPECT_EQ(velmor->name, "Velmor");
    EXPECT_EQ(velmor->params, "c[mode]i[strength]i[denoise]b[fast]b");
    EXPECT_EQ(mix->name, "MaskedMix");
    EXPECT_EQ(mix->params, "ccc");
    PClip source(new MemoryClip(MakeInfo(4, 2, VideoInfo::YUY2, 1), {Bytes(16)}));
    // The clips are declared after the environment and so are destroyed before it when the scope
    // ends.
    PClip mask = env.Invoke("Velmor", {source}).AsClip();
    EXPECT_EQ(mask->GetVersion(), 1);
    EXPECT_TRUE(PluginIsLoaded());
  }
  EXPECT_FALSE(PluginIsLoaded());
  EXPECT_EQ(host::LiveClips(), clipsBefore);
}

TEST(Plugins, LoadErrorsAreScriptErrors) {
  host::Environment env(Plain());
  EXPECT_NE(
      ErrorOf([&] { env.LoadPlugin("/nonexistent/Velmor.so"); }).find("LoadPlugin: cannot load"),
      std::string::npos);
  // A real shared library that is no plug-in: the C library this test runs on (found through a
  // function no sanitizer runtime replaces, as it does dlopen).
  Dl_info info{};
  // dladdr returns 0 on failure; on success it fills in the path of the library that contains the
  // function.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&getpid), &info), 0);
  EXPECT_NE(ErrorOf([&] { env.LoadPlugin(info.dli_fname); }).find("is not a plug-in"),
            std::string::npos);
}

}  // namespace
}  // namespace velmor::testing
