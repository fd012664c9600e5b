import { EllipsisVertical } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useRef, type ReactNode } from "react";
import { Button } from "../ui/button";

export interface HeaderAction {
  label: string;
  icon: ReactNode;
  onSelect: () => void;
  /** For a toggle (search): whether it is on. */
  pressed?: boolean;
}

/**
 * A conversation header's actions: icon buttons in a wide window; in a
 * narrow one a "More actions" menu, so the name keeps its room and nothing
 * sits outside the window.
 */
export function HeaderActions({ narrow, actions }: { narrow: boolean; actions: readonly HeaderAction[] }) {
  if (!narrow) {
    return (
      <>
        {actions.map((a) => (
          <Button
            key={a.label}
            variant={a.pressed ? "secondary" : "ghost"}
            size="icon"
            className="size-8"
            aria-label={a.label}
            title={a.label}
            aria-pressed={a.pressed}
            onClick={a.onSelect}
          >
            {a.icon}
          </Button>
        ))}
      </>
    );
  }
  return <ActionsMenu actions={actions} />;
}

function ActionsMenu({ actions }: { actions: readonly HeaderAction[] }) {
  // What an item opens (a question) gives the focus back to the menu's
  // button, not to the item, which is gone by then.
  const trigger = useRef<HTMLButtonElement>(null);
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild>
        <Button
          ref={trigger}
          variant="ghost"
          size="icon"
          className="size-8"
          aria-label="More actions"
          title="More actions"
        >
          <EllipsisVertical aria-hidden />
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          // Each item puts the focus where it belongs (the search box, a question); the menu does not take it back.
          onCloseAutoFocus={(event) => event.preventDefault()}
          align="end"
          sideOffset={4}
          className="z-50 min-w-44 rounded-lg border border-border bg-card p-1 text-sm text-card-foreground shadow-xl"
        >
          {actions.map((a) => (
            <DropdownMenu.Item
              key={a.label}
              onSelect={() => {
                trigger.current?.focus();
                a.onSelect();
              }}
              className="flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 outline-none select-none data-[highlighted]:bg-muted [&_svg]:size-4"
            >
              {a.icon}
              {a.label}
            </DropdownMenu.Item>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
