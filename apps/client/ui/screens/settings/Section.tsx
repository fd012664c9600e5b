import { useId, type ReactNode } from "react";
import { cn } from "../ui/cn";

/** One titled section of the settings panel. */
export function Section({
  title,
  description,
  tone = "default",
  icon,
  children,
}: {
  title: string;
  description?: ReactNode;
  tone?: "default" | "danger";
  icon?: ReactNode;
  children?: ReactNode;
}) {
  const headingId = useId();
  return (
    <section
      aria-labelledby={headingId}
      className={cn(
        "rounded-2xl border bg-card p-5 shadow-xs",
        tone === "danger" ? "border-danger/35" : "border-border",
      )}
    >
      <h2
        id={headingId}
        className={cn("flex items-center gap-2 text-sm font-semibold", tone === "danger" && "text-danger")}
      >
        {icon}
        {title}
      </h2>
      {description ? <p className="mt-1.5 text-sm leading-relaxed text-muted-foreground">{description}</p> : null}
      {children ? <div className="mt-4">{children}</div> : null}
    </section>
  );
}
