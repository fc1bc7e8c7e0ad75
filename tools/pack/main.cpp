// autoupdater-pack: makes, reads, inspects, checks and re-packs the updater's container files.
//
// Exit codes: 0 success, 1 a data error (its own text on stderr), 2 a usage error.
// Passwords come from a file, the environment or the built-in updater password, never from a
// command-line value (other users can read the command lines of running processes).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "commands.h"

using tools::AddPasswordOptions;
using tools::LevelOrThrow;

namespace {

// The option keeps a reference to threads and writes it only during app.parse, so the caller's
// options object must still be alive then. The range check applies to a value the user gives, not
// to the initial one: leaving the option out keeps 0 (one per core), while an explicit --threads 0
// is rejected.
void AddThreadsOption(CLI::App* command, std::int32_t& threads) {
  command
      ->add_option("--threads", threads,
                   "Blocks coded at once: 1 codes one after the other; the default is one per "
                   "core, fewer when their memory would not fit. The output is the same.")
      ->check(CLI::Range(1, 256));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Makes, reads, inspects, checks and re-packs container files of the updater."};
  app.name("autoupdater-pack");
  // Exactly one command per run: none or two is a parse error, and after a successful parse one
  // branch of the chain below applies.
  app.require_subcommand(1, 1);
  app.footer("Exit codes: 0 success, 1 data error, 2 usage error.");

  pack::PasswordSource password_source;
  const bool progress = tools::StderrIsTerminal();

  pack::PackOptions pack_options;
  // Kept as text because the option takes names as well as digits, and converted after parsing.
  // The result overwrites PackOptions::level on every pack run, so the default that counts here is
  // this string, not the one in the struct.
  std::string pack_level = "zlibNormal";
  auto* pack_cmd = app.add_subcommand("pack", "Store INPUT as a container file OUTPUT");
  pack_cmd->add_option("--level", pack_level,
                       "eclNone, zlibFastest, zlibNormal, ppmNormal, ppmMax, zlibMax, "
                       "ppmFastest, bzipFastest, bzipNormal, bzipMax, or 0 to 9")
      ->capture_default_str();
  // The upper bound, 1073741824, still fits the std::int32_t field, and negative sizes are refused
  // while parsing.
  pack_cmd->add_option("--custom-header", pack_options.custom_header_bytes,
                       "Reserve an application area of N bytes after the header")
      ->check(CLI::Range(0, 1 << 30));
  pack_cmd->add_option("INPUT", pack_options.input, "File to store")->required();
  pack_cmd->add_option("OUTPUT", pack_options.output, "Container file to write")->required();
  AddThreadsOption(pack_cmd, pack_options.threads);
  AddPasswordOptions(pack_cmd, password_source);

  pack::UnpackOptions unpack_options;
  auto* unpack_cmd = app.add_subcommand("unpack", "Write the plain data of container INPUT to OUTPUT");
  unpack_cmd->add_flag("--ignore-errors", unpack_options.ignore_errors,
                       "Carry on past damaged blocks: write what can be decoded of each, zero "
                       "bytes for the rest, so that every other block keeps its place");
  unpack_cmd->add_option("INPUT", unpack_options.input, "Container file")->required();
  unpack_cmd->add_option("OUTPUT", unpack_options.output, "File to write")->required();
  AddThreadsOption(unpack_cmd, unpack_options.threads);
  AddPasswordOptions(unpack_cmd, password_source);

  std::string info_input;
  bool info_json = false;
  auto* info_cmd = app.add_subcommand("info", "Show the header and block table of INPUT");
  info_cmd->add_flag("--json", info_json, "Print JSON");
  info_cmd->add_option("INPUT", info_input, "Container file")->required();
  AddPasswordOptions(info_cmd, password_source);

  std::string verify_input;
  auto* verify_cmd =
      app.add_subcommand("verify", "Decode every block of INPUT; exit 0 when all are sound");
  verify_cmd->add_option("INPUT", verify_input, "Container file")->required();
  AddPasswordOptions(verify_cmd, password_source);

  pack::RepackOptions repack_options;
  // No default, unlike pack_level: an omitted --level has to stay distinguishable from a chosen
  // one.
  std::string repack_level;
  auto* repack_cmd = app.add_subcommand(
      "repack", "Re-pack FILE in place at another level, or with encryption switched");
  auto* level_option = repack_cmd->add_option("--level", repack_level, "New level (name or 0 to 9)");
  auto* encrypt = repack_cmd->add_flag("--encrypt", repack_options.encrypt, "Encrypt the blocks");
  auto* decrypt = repack_cmd->add_flag("--decrypt", repack_options.decrypt, "Store unencrypted");
  // Giving both flags fails in parsing, so Repack gets at most one of them set; with neither, both
  // stay false.
  encrypt->excludes(decrypt);
  repack_cmd->add_option("FILE", repack_options.file, "Container file")->required();
  AddThreadsOption(repack_cmd, repack_options.threads);
  AddPasswordOptions(repack_cmd, password_source);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit prints the help or the error text and returns CLI11's own code, for example 105 for
    // --threads 0. Every nonzero code is folded into 2 to keep the documented exit codes.
    return app.exit(e) == 0 ? 0 : 2;  // --help is a success
  }

  try {
    // Fetched before any command starts, so a failure here ends the run before a container is
    // opened or written.
    const pack::Secret password = pack::GetPassword(password_source);
    if (pack_cmd->parsed()) {
      pack_options.level = LevelOrThrow(pack_level);
      pack_options.progress = progress;
      pack::Pack(pack_options, password);
    } else if (unpack_cmd->parsed()) {
      unpack_options.progress = progress;
      pack::Unpack(unpack_options, password);
    } else if (info_cmd->parsed()) {
      pack::Info(info_input, info_json, password);
    } else if (verify_cmd->parsed()) {
      pack::Verify(verify_input, password, progress);
    } else if (repack_cmd->parsed()) {
      // Tests whether the option was given, not its value: --level 0 sets the optional, and
      // omitting it leaves nullopt.
      if (level_option->count() > 0) repack_options.level = LevelOrThrow(repack_level);
      repack_options.progress = progress;
      pack::Repack(repack_options, password);
    }
  } catch (const pack::UsageError& e) {
    // Handlers are tried in order, so this one stands before the general one, which would return
    // 1.
    std::fprintf(stderr, "autoupdater-pack: %s\nRun with --help for more information.\n",
                 e.what());
    return 2;
  } catch (const std::exception& e) {
    // DamagedError from Verify also lands here, being a std::runtime_error, so a damaged container
    // exits with 1.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
