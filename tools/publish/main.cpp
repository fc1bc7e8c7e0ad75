// autoupdater-publish: turns release folders into a mirror tree with updater.xml, checks a
// mirror, shows what an installed folder would get, copies a mirror to object storage, and serves
// a mirror on 127.0.0.1.
//
// Exit codes: 0 success, 1 a data error (its own text on stderr), 2 a usage error.
// Passwords come from a file, the environment or the built-in updater password, never from a
// command-line value (other users can read the command lines of running processes).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"

// Declares the command line of every subcommand, parses it, and hands the filled options structure
// to the one command that was chosen. The work runs in two stages: CLI11 first writes values
// straight into the structures or into plain local strings, then the dispatch moves those strings
// into optional fields and calls the command. Exceptions carry all failures back here, where they
// become the exit code. The option variables must outlive the parse, since CLI11 holds references
// to them.
int main(int argc, char** argv) {
  CLI::App app{"Publishes release folders for the updater and checks and serves mirrors."};
  app.name("autoupdater-publish");
  // Exactly one subcommand must be given, so the dispatch chain at the end finds one that was
  // parsed and needs no final else.
  app.require_subcommand(1, 1);
  app.footer("Exit codes: 0 success, 1 data error, 2 usage error.");
  // Progress is shown only when stderr is a terminal, so logs of redirected runs stay free of it.
  // Publish and verify receive this value.
  const bool progress = tools::StderrIsTerminal();
  // Publish and verify share this one object; that works because a run has a single subcommand, so
  // only one of them can fill it.
  tools::PasswordSource password_source;

  publish::PublishOptions pub;
  // These strings stand in for the optional fields of PublishOptions. Each is copied over only
  // when its option's count is above zero, which keeps an option that was not given apart from one
  // given with an empty value.
  std::string pack_level, url_prefix, news_file, info_file;
  auto* pub_cmd = app.add_subcommand(
      "publish", "Put every file of a release folder into a mirror and write its project into "
                 "MIRROR_DIR/updater.xml");
  pub_cmd->add_option("--project", pub.project, "Project (version) name, PName")->required();
  pub_cmd->add_option("--from", pub.from, "Release folder: the files as installed")->required();
  pub_cmd->add_option("--mirror", pub.mirror, "Mirror folder (created when missing)")->required();
  auto* prefix_opt = pub_cmd->add_option(
      "--url-prefix", url_prefix,
      "Folder of the project's files in the mirror (default: the project name made safe)");
  auto* pack_opt = pub_cmd->add_option(
      "--pack", pack_level,
      "Store files as containers at this level (name or 0 to 9); needs --encrypt");
  // The rules stay raw text until after the parse, in the order given, because the first match
  // wins. One flag may be followed by several values, which is harmless here as publish takes no
  // positional arguments.
  std::vector<std::string> level_rules;
  pub_cmd->add_option("--level-for", level_rules,
                      "PATTERN=LEVEL: files whose relative path matches PATTERN ('*' any run of "
                      "characters, '?' one) use LEVEL instead; eclNone copies them. Repeatable, "
                      "first match wins");
  pub_cmd->add_flag("--encrypt", pub.encrypt,
                    "Encrypt the containers with the updater's container password");
  auto* news_opt = pub_cmd->add_option("--news-file", news_file,
                                       "UTF-8 text shown as the project's news (default: keep)");
  auto* info_opt = pub_cmd->add_option(
      "--info-file", info_file,
      "Lines PATH<TAB>DESCRIPTION giving each file's one-line Info (default: keep)");
  pub_cmd->add_option("--threads", pub.threads, "Files packed at once (default: one per core)");
  pub_cmd->add_option("--deltas", pub.deltas,
                      "Offer patches to each changed file from up to N of its earlier versions, "
                      "kept beside the project's files in the mirror (0: none, and the kept "
                      "versions are removed)")
      ->capture_default_str();
  pub_cmd->add_option("--keep-days", pub.keep_days,
                      "Days a served body stays in the mirror after the last manifest that "
                      "named it was replaced, for clients that fetched that manifest (0 to 3650)")
      ->capture_default_str();
  // For tests only: the Unix time that the grace period is counted at.
  std::int64_t now_for_tests = 0;
  // An empty group name hides the option from the help text while it still parses.
  auto* now_opt = pub_cmd->add_option("--now", now_for_tests)->group("");
  std::string sign_key;
  auto* sign_opt = pub_cmd->add_option(
      "--sign-key", sign_key,
      "Private key file from keygen: adds SHA256 and UrlSHA256 to every entry, a release "
      "Serial and an Expires time to PROJECTS, and writes updater.xml.sig");
  // Publish and refresh share this text, so both follow kMaxExpiresInDays. It only describes the
  // range: no check on the number is attached to either option here.
  const std::string expires_help =
      "Days until updaters stop taking the signed manifest unless a newer one is signed (1 to " +
      std::to_string(publish::kMaxExpiresInDays) + ")";
  // An expiry has a meaning only in a signed manifest, so giving this without --sign-key fails the
  // parse. The default alone does not trigger that. The default shown in the help is the value the
  // field holds at this moment, so it must be set before this call.
  pub_cmd->add_option("--expires-in", pub.expires_in_days, expires_help)
      ->capture_default_str()
      ->needs(sign_opt);
  tools::AddPasswordOptions(pub_cmd, password_source);

  publish::RefreshOptions refresh;
  auto* refresh_cmd = app.add_subcommand(
      "refresh",
      "Sign MIRROR_DIR/updater.xml again with a new Serial and Expires, changing no "
      "file and no project (run it between releases, from cron for example)");
  refresh_cmd->add_option("--mirror", refresh.mirror, "Mirror folder")->required();
  // Signing is the whole purpose of refresh, so the key is required here, whereas publish leaves
  // it optional.
  refresh_cmd->add_option("--sign-key", refresh.sign_key_file, "Private key file from keygen")
      ->required();
  refresh_cmd->add_option("--expires-in", refresh.expires_in_days, expires_help)
      ->capture_default_str();
  refresh_cmd->footer(
      "Every entry of the manifest must carry SHA256 and UrlSHA256: publish projects that lack "
      "them with --sign-key first.");

  publish::VerifyOptions ver;
  std::string ver_project;
  std::string key_name;
  auto* keygen_cmd = app.add_subcommand(
      "keygen", "Write a new Ed25519 key pair for signing manifests: NAME.key and NAME.pub");
  keygen_cmd->add_option("--out", key_name, "File name without extension")->required();

  auto* ver_cmd = app.add_subcommand(
      "verify", "Check that every file the manifest names is there with its Size and Hash, and "
                "with --public-key the manifest's signature and expiry");
  ver_cmd->add_option("--mirror", ver.mirror, "Mirror folder")->required();
  auto* ver_project_opt = ver_cmd->add_option("--project", ver_project, "Only this project");
  std::string ver_key;
  auto* ver_key_opt = ver_cmd->add_option(
      "--public-key", ver_key,
      "The updater's public key (base64, as in NAME.pub from keygen) or a file holding it: "
      "also check updater.xml.sig, Serial and Expires, and show the time left before expiry");
  tools::AddPasswordOptions(ver_cmd, password_source);

  publish::StatusOptions st;
  auto* st_cmd = app.add_subcommand(
      "status", "List what the updater would offer for an installed folder");
  st_cmd->add_option("--mirror", st.mirror, "Mirror base URL (http://...) or mirror folder")
      ->required();
  st_cmd->add_option("--project", st.project, "Project (version) name")->required();
  st_cmd->add_option("--app-dir", st.app_dir, "The installed folder (the updater's AppDir)")
      ->required();
  st_cmd->add_flag("--json", st.json, "Print JSON");

  publish::ServeOptions serve;
  auto* serve_cmd = app.add_subcommand(
      "serve", "Serve a mirror folder on 127.0.0.1 (HEAD with Content-Length, GET) until Ctrl-C");
  serve_cmd->add_option("MIRROR_DIR", serve.mirror, "Mirror folder")->required();
  // The range is checked during the parse, so 65536 ends with exit code 2 before any command
  // starts, while 0 passes.
  serve_cmd->add_option("--port", serve.port, "Port; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  serve_cmd->add_flag("--quiet", serve.quiet, "Do not log requests on stderr");

  publish::PushOptions push;
  auto* push_cmd = app.add_subcommand(
      "push",
      "Copy a published mirror folder to object storage or any other rclone remote, in the "
      "order that keeps clients whole: bodies, then updater.xml.sig, then updater.xml, then the "
      "removal of bodies the folder no longer holds");
  // Names without leading dashes are positional and are filled in the order they are added: the
  // folder first, then the remote.
  push_cmd->add_option("MIRROR_DIR", push.mirror, "Mirror folder that publish wrote")->required();
  push_cmd->add_option("REMOTE:PATH", push.remote,
                       "Where the mirror goes, as rclone names it (an S3 bucket: "
                       "myremote:bucket/path); configure the remote with 'rclone config' or "
                       "RCLONE_CONFIG_<NAME>_... variables")
      ->required();
  std::string check_url;
  auto* check_url_opt = push_cmd->add_option(
      "--check-url", check_url,
      "The mirror's public base URL (the clients' Mirror0): afterwards fetch updater.xml (and "
      "its .sig) through it and compare with the folder's");
  push_cmd->add_option("--rclone", push.rclone, "The rclone program")->capture_default_str();
  // A vector option would otherwise go on taking the words after it, and could swallow MIRROR_DIR
  // or the remote. With this setting each use takes one value. The form with = is needed for
  // values that themselves begin with dashes.
  push_cmd->add_option("--rclone-option", push.rclone_options,
                       "An option for every rclone run (repeatable), e.g. "
                       "--rclone-option=--s3-acl=public-read")
      ->allow_extra_args(false);
  push_cmd->footer(
      "Bodies under _files/ are stored with 'Cache-Control: public, max-age=31536000, "
      "immutable', updater.xml and its .sig with 'Cache-Control: no-cache'. Only bodies in the "
      "store's _files/ and _patches/ folders are ever deleted from the remote: those publish has "
      "pruned after --keep-days. _history/ and _files/.named stay with the folder. Do not push "
      "while a publish into the same folder runs.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error and returns CLI11's own code; every nonzero one is
    // folded into 2 to keep to the documented exit codes.
    return app.exit(e) == 0 ? 0 : 2;  // --help is a success
  }

  // Values are converted inside this block, so that an exception from a bad level or rule reaches
  // the same handlers as one from the command itself.
  try {
    if (pub_cmd->parsed()) {
      if (prefix_opt->count() > 0) pub.url_prefix = url_prefix;
      if (pack_opt->count() > 0) pub.level = tools::LevelOrThrow(pack_level);
      for (const auto& rule : level_rules) {
        // The split is at the last equals sign, so a pattern may contain one: a=b*.dll=eclNone
        // gives the pattern a=b*.dll and the level eclNone. An empty pattern is refused.
        const std::size_t eq = rule.rfind('=');
        if (eq == std::string::npos || eq == 0)
          throw tools::UsageError("--level-for needs PATTERN=LEVEL: " + rule);
        pub.level_rules.emplace_back(rule.substr(0, eq), tools::LevelOrThrow(rule.substr(eq + 1)));
      }
      if (news_opt->count() > 0) pub.news_file = news_file;
      // Going by the count lets a test pass 0 as a real time; without the option the field stays
      // empty.
      if (now_opt->count() > 0) pub.now = now_for_tests;
      if (info_opt->count() > 0) pub.info_file = info_file;
      if (sign_opt->count() > 0) pub.sign_key_file = sign_key;
      pub.progress = progress;
      // The password is fetched only for publish and verify, and only after the options above were
      // converted, so the other commands run without any password source.
      publish::Publish(pub, tools::GetPassword(password_source));
    } else if (refresh_cmd->parsed()) {
      publish::Refresh(refresh);
    } else if (keygen_cmd->parsed()) {
      publish::Keygen(key_name);
    } else if (ver_cmd->parsed()) {
      // Left empty, the project field means that all projects in the manifest are checked.
      if (ver_project_opt->count() > 0) ver.project = ver_project;
      if (ver_key_opt->count() > 0) ver.public_key = ver_key;
      ver.progress = progress;
      publish::Verify(ver, tools::GetPassword(password_source));
    } else if (st_cmd->parsed()) {
      publish::Status(st);
    } else if (push_cmd->parsed()) {
      // Without a URL the field stays empty and push does not fetch the manifest back.
      if (check_url_opt->count() > 0) push.check_url = check_url;
      publish::Push(push);
    } else if (serve_cmd->parsed()) {
      publish::Serve(serve);
    }
  } catch (const tools::UsageError& e) {
    // This handler must stay ahead of the one for std::exception, which would otherwise take usage
    // errors too and return 1 for them.
    std::fprintf(stderr, "autoupdater-publish: %s\nRun with --help for more information.\n",
                 e.what());
    return 2;
  } catch (const std::exception& e) {
    // ProblemsFound from verify also ends up here, after each problem has been listed, so a mirror
    // with faults gives exit code 1.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
