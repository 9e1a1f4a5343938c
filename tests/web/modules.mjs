// Where the page's modules were built for the tests (the CMake target writes them into the build
// tree and passes the folder in HW_WEB_TEST_MODULES).
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const dir = process.env.HW_WEB_TEST_MODULES;
if (!dir) throw new Error("HW_WEB_TEST_MODULES is not set: build the hw_owner_page target and run through ctest");

export const load = (name) => import(pathToFileURL(join(dir, name + ".mjs")).href);
export const sourceRoot = process.env.HW_SOURCE_ROOT ?? new URL("../..", import.meta.url).pathname;
