import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach } from "vitest";
import { ROOT, openPeopleViews } from "./support";

const REPORTS = join(ROOT, "test-artifacts/e2e/failures");
const TAIL = 60;

/** A file name from a test's name: letters, digits and dashes. */
const slug = (text: string) => text.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80);

// When a test fails, what each open person's page logged and what it shows
// are saved beside the screenshots, so a failure on a loaded CI machine can
// be read afterwards.
beforeEach((context) => {
  context.onTestFailed(async () => {
    const people = openPeopleViews();
    if (people.size === 0) return;
    mkdirSync(REPORTS, { recursive: true });
    const test = slug(`${context.task.file?.name ?? ""}-${context.task.name}`);
    for (const [name, view] of people) {
      const stem = join(REPORTS, `${test}-${slug(name)}`);
      writeFileSync(`${stem}.log`, `${view.timeline.join("\n")}\n`);
      await view
        .page()
        .screenshot({ path: `${stem}.png`, timeout: 10_000 })
        .catch(() => {});
      // The end of the log in the test output too, for runs whose files are gone.
      console.error(`${name}'s page, last lines:\n${view.timeline.slice(-TAIL).join("\n")}`);
    }
    console.error(`the pages' whole logs and screenshots of the failed test are in ${REPORTS}`);
  });
});
