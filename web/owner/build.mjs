// Builds the owner's page: index.html, one script and one style sheet under assets/, nothing
// inline (the server's Content-Security-Policy allows only 'self'), nothing from another origin.
//   node build.mjs [--out DIR] [--modules DIR] [--test-out DIR]
// --modules names the node_modules folder when it is not beside this file (the CMake build installs
// the locked packages into the build tree); --test-out also writes the pure modules as ES modules
// for node's test runner.
import { createRequire } from "node:module";
import { copyFileSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? resolve(args[i + 1]) : fallback;
};
const out = option("--out", join(here, "dist"));
const modules = option("--modules", join(here, "node_modules"));
const testOut = option("--test-out", null);
const esbuild = createRequire(join(modules, "index.js"))("esbuild");

rmSync(join(out, "assets"), { recursive: true, force: true });
mkdirSync(join(out, "assets"), { recursive: true });
await esbuild.build({
  entryPoints: { app: join(here, "src/main.ts") },
  bundle: true,
  format: "iife",
  target: ["es2022"],
  minify: true,
  sourcemap: false,
  legalComments: "none",
  outdir: join(out, "assets"),
  nodePaths: [modules],
  loader: { ".json": "json" },
  logLevel: "warning",
});
await esbuild.build({
  entryPoints: { app: join(here, "src/styles.css") },
  bundle: true,
  minify: true,
  outdir: join(out, "assets"),
  logLevel: "warning",
});
copyFileSync(join(here, "src/index.html"), join(out, "index.html"));

if (testOut) {
  mkdirSync(testOut, { recursive: true });
  await esbuild.build({
    entryPoints: ["signing", "caps", "time", "i18n", "results", "extra", "api"].map((m) => join(here, "src", m + ".ts")),
    bundle: true,
    format: "esm",
    platform: "neutral",
    target: ["es2022"],
    outdir: testOut,
    outExtension: { ".js": ".mjs" },
    nodePaths: [modules],
    loader: { ".json": "json" },
    logLevel: "warning",
  });
}
