// The engine's folders import one way (`make lint`): no cycle between two folders of
// engine/, nor between two files. Type-only imports count: they are erased from the
// build, but a folder that needs another's types still depends on it, and the shared
// types belong in the lower layer (or engine/core/). Tests are left out: they are
// leaves that import across folders to wire fixtures, and nothing imports them.
//
// The folder rule does not see files at engine/'s top (a folder's own files are not a
// folder of their own there), so the two rules after it keep that level out of cycles:
// index.ts, the composition root, imports the folders and none imports it (but the
// test helpers); every other top-level file (change-notifier.ts) imports no folder.
//
// no-folder-cycle warns for now: every folder cycle left runs through engine/messaging/.
// Its frame registry (peer-frames.ts, read by value by dispatch.ts and rate-limiter.ts)
// imports each feature's frames, which import its frame toolkit (envelope.ts, frames.ts,
// validators.ts); transport/ imports that toolkit too, and messaging/ imports transport/.
// The rule becomes an error once the toolkit lives below transport/ and the registry
// above the features (dependency-cruiser keeps no baseline of known folder cycles).
export default {
  forbidden: [
    { name: "no-folder-cycle", severity: "warn", scope: "folder", from: {}, to: { circular: true } },
    { name: "no-file-cycle", severity: "error", from: {}, to: { circular: true } },
    {
      // The test helpers build whole engines, from the top.
      name: "root-on-top",
      severity: "error",
      from: { path: "^engine/[^/]+/", pathNot: "^engine/testing/" },
      to: { path: "^engine/index\\.ts$" },
    },
    {
      name: "top-files-below",
      severity: "error",
      from: { path: "^engine/[^/]+\\.ts$", pathNot: "^engine/index\\.ts$" },
      to: { path: "^engine/[^/]+/" },
    },
  ],
  options: {
    tsPreCompilationDeps: true,
    tsConfig: { fileName: "tsconfig.json" },
    exclude: { path: "\\.test\\.tsx?$" },
  },
};
