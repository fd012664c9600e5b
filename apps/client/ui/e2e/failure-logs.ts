import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, beforeEach } from "vitest";
import type { RunnerTestFile as File, RunnerTestSuite as Suite } from "vitest";
import { ROOT, onPersonStopping, openPeopleViews, type OpenPersonView } from "./support";

const REPORTS = join(ROOT, "test-artifacts/e2e/failures");
const TAIL = 60;

/** A file name from a test's name: letters, digits and dashes. */
const slug = (text: string) =>
  text
    .replace(/[^A-Za-z0-9]+/g, "-")
    .replace(/^-|-$/g, "")
    .slice(0, 80);

/** Saves what one person's page logged and shows, and prints the log's end for runs whose files are gone. */
async function save(label: string, name: string, view: OpenPersonView): Promise<void> {
  mkdirSync(REPORTS, { recursive: true });
  const stem = join(REPORTS, `${slug(label)}-${slug(name)}`);
  writeFileSync(`${stem}.log`, `${view.timeline.join("\n")}\n`);
  await view
    .page()
    .screenshot({ path: `${stem}.png`, timeout: 10_000 })
    .catch(() => {});
  console.error(`${name}'s page, last lines:\n${view.timeline.slice(-TAIL).join("\n")}`);
  console.error(`the page's whole log and a screenshot are in ${REPORTS}`);
}

// When a test fails, what each open person's page logged and what it shows
// are saved, so a failure on a loaded CI machine can be read afterwards.
beforeEach((context) => {
  context.onTestFailed(async () => {
    const label = `${context.task.file?.name ?? ""}-${context.task.name}`;
    for (const [name, view] of openPeopleViews()) await save(label, name, view);
  });
});

/** The first suite of `file` (or the file itself) whose set-up or tear-down failed. */
function failedSuite(suite: Suite | File | undefined): Suite | File | undefined {
  if (!suite) return undefined;
  if (suite.result?.errors?.length) return suite;
  for (const task of suite.tasks) {
    if (task.type !== "suite") continue;
    const failed = failedSuite(task);
    if (failed) return failed;
  }
  return undefined;
}

// A failed `beforeAll` fails no test, so the report above never runs: the
// pages are saved instead as the suite's tear-down stops each person.
let file: File | undefined;
beforeAll(({}, suite) => {
  file = suite as File;
});
onPersonStopping(async (name, view) => {
  const failed = failedSuite(file);
  if (failed) await save(`${file?.name ?? ""}-${failed.name}-set-up`, name, view);
});
