// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Composer } from "./Composer";
import { DraftStore } from "./composer-rules";

afterEach(cleanup);

function show() {
  const onSend = vi.fn();
  render(
    <Composer
      draftKey="peer"
      drafts={new DraftStore()}
      placeholder="Message bob"
      reply={null}
      onCancelReply={() => {}}
      onSend={onSend}
      onEditLast={() => {}}
      onEscape={() => false}
    />,
  );
  const box = screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Message" });
  const button = screen.getByRole<HTMLButtonElement>("button", { name: "send" });
  return { box, button, onSend };
}

describe("composer length limit", () => {
  it.each([
    ["short", 12, null, true],
    ["near the limit", 4990, "10 characters left", true],
    ["at the limit", 5000, "0 characters left", true],
    ["over the limit", 5250, "250 characters too many: a message holds at most 5000", false],
  ])("%s (%i characters): counter %j, sent=%s, never cut", (_name, length, counter, sent) => {
    const { box, button, onSend } = show();
    const text = "y".repeat(length);
    // A paste lands whole: the box has no maxLength to cut it.
    fireEvent.change(box, { target: { value: text } });
    expect(box.value).toHaveLength(length);
    const note = screen.queryByTestId("composer-counter");
    expect(note?.textContent ?? null).toBe(counter);
    expect(box.getAttribute("aria-describedby")).toBe(note ? note.id : null);
    expect(box.getAttribute("aria-invalid")).toBe(sent ? null : "true");
    expect(button.disabled).toBe(!sent);
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onSend.mock.calls).toEqual(sent ? [[text]] : []);
    expect(box.value).toHaveLength(sent ? 0 : length);
  });
});
