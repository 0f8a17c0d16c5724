// A block program file (".arm") as the block programming page opens it. It fails only with a
// format error; a program it reads holds only canonical blocks, and what it writes reads back
// as the same program.

#include "core/models/block_program.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"

#include <string_view>

PALOMET_FUZZ_TARGET(block_program_file) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<core::Program> program;
  try {
    program = core::Program::deserialize(text);
  } catch (const platform::FormatException&) {
    return 0;
  }
  FUZZ_CHECK(program->blocks().size() <= static_cast<std::size_t>(core::kProgramMaxBlocks));
  for (const core::Block& block : program->blocks()) {
    FUZZ_CHECK(!block.id().isEmpty() && block.id() == block.id().trimmed());
    FUZZ_CHECK(block.copyWith(block.params()) == block);
  }
  const std::string written = program->serializeUtf8();
  FUZZ_CHECK(core::Program::deserialize(std::string_view(written)) == *program);
  return 0;
}
