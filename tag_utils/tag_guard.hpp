#pragma once
// What TagLib is given of a file, bounded so that no file makes reading or writing its tag
// cost unbounded stack, memory or time: TagLib parses chapter frames inside chapter frames
// by recursion, inflates a compressed frame whatever it holds, reads the whole tag into
// memory, and looks for audio frames byte by byte through a file that has none.
#include <taglib/id3v2framefactory.h>

#include "tag_utils/copy_stream.hpp"

namespace tunvera::tag_utils {

inline constexpr int MAX_CHAPTER_NESTING = 16;
// Deflate grows data at most about 1,032 times: 4 KiB compressed stays under 4.2 MB.
inline constexpr long long MAX_COMPRESSED_FRAME = 4096 + 4;
inline constexpr long long COMPRESSED_PER_TAG = 16LL * 1024;
// Larger tags are not read at all (a cover picture of 250 MB, say).
inline constexpr long long MAX_TAG = 32LL << 20;
// How far after the tag and before the end TagLib may look for audio frames.
inline constexpr long long AUDIO_SEARCH = 256LL * 1024;

// Frame::Header is protected in Frame; a class derived from Frame may name it.
struct FrameAccess : TagLib::ID3v2::Frame {
    using Header = TagLib::ID3v2::Frame::Header;
};

// Keeps as frames unread, never written back, what would cost too much: a compressed frame
// bigger than the limits and, where the tag's chapters nest too deeply or hold compressed
// frames, every chapter frame.
class GuardedFrames : public TagLib::ID3v2::FrameFactory {
  public:
    bool refuse_chapters = false;

  protected:
    bool updateFrame(FrameAccess::Header* header) const override;

  private:
    mutable long long compressed_left_ = COMPRESSED_PER_TAG;
};

// Prepares `stream` before TagLib reads it: removes a leading ID3v2 tag over MAX_TAG, tells
// `frames` whether to refuse the chapters, and hides the source's middle from TagLib's
// audio search. Whether chapters nest too deeply is judged on every place in the tag where a
// chapter frame could begin, so that no way of reading the frames finds a deeper nesting.
// False when the tag was removed for its size: a writer must then leave the file alone, as
// writing would drop every frame the file had.
bool guard_reading(CopyStream& stream, GuardedFrames& frames);

// The deepest nesting of chapter frames that TagLib could meet in `frames` (the frames of
// an ID3v2 tag of `version` 3 or 4, unsynchronisation undone), and whether a frame inside a
// chapter is compressed. Exposed for tests.
struct ChapterScan {
    int depth = 0;
    bool compressed_inside = false;
};
ChapterScan scan_chapters(const std::string& frames, unsigned version);

}  // namespace tunvera::tag_utils
