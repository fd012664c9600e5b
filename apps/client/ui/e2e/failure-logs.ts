import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach } from "vitest";
import { ROOT, openPeopleTimelines } from "./support";

const LOGS = join(ROOT, "test-artifacts/e2e/failures");
const TAIL = 60;

/** A file name from a test's name: letters, digits and dashes. */
const slug = (text: string) => text.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80);

// When a test fails, what each open person's page logged is saved beside the
// screenshots, so a failure on a loaded CI machine can be read afterwards.
beforeEach((context) => {
  context.onTestFailed(() => {
    const people = openPeopleTimelines();
    if (people.size === 0) return;
    mkdirSync(LOGS, { recursive: true });
    const test = slug(`${context.task.file?.name ?? ""}-${context.task.name}`);
    for (const [name, lines] of people) {
      writeFileSync(join(LOGS, `${test}-${slug(name)}.log`), `${lines.join("\n")}\n`);
      // The end of it in the test output too, for runs whose files are gone.
      console.error(`${name}'s page, last lines:\n${lines.slice(-TAIL).join("\n")}`);
    }
    console.error(`the pages' whole logs of the failed test are in ${LOGS}`);
  });
});
