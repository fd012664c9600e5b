import { describe, expect, it } from "vitest";
import { displayNameError, rotationError } from "./settings-rules";

describe("displayNameError", () => {
  it.each([
    ["", "Name cannot be empty"],
    ["   ", "Name cannot be empty"],
    ["a".repeat(51), "Name must be 50 characters or fewer"],
    [` ${"a".repeat(50)} `, null],
    ["bob", null],
  ])("%j → %j", (name, expected) => {
    expect(displayNameError(name)).toBe(expected);
  });
});

describe("rotationError", () => {
  const GOOD = {
    currentPassword: "old pass",
    newUsername: "bob",
    newPassword: "new password",
    confirm: "new password",
  };
  it.each([
    [
      "all empty: current password first",
      { currentPassword: "", newUsername: "", newPassword: "", confirm: "x" },
      "Current password is required",
    ],
    ["blank new username", { ...GOOD, newUsername: "  " }, "New username is required"],
    [
      "7-character new password",
      { ...GOOD, newPassword: "1234567", confirm: "1234567" },
      "New password must be at least 8 characters",
    ],
    [
      "short password before mismatch",
      { ...GOOD, newPassword: "short", confirm: "other" },
      "New password must be at least 8 characters",
    ],
    ["mismatch", { ...GOOD, confirm: "new passworD" }, "Passwords do not match"],
    ["valid", GOOD, null],
    ["no length limit on the new username", { ...GOOD, newUsername: "n".repeat(200) }, null],
  ])("%s", (_name, fields, expected) => {
    expect(rotationError(fields, null)).toBe(expected);
  });
});
