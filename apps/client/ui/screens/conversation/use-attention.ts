import { useEffect, useState } from "react";

function attentive(): boolean {
  if (typeof document === "undefined") return true;
  return document.visibilityState === "visible" && document.hasFocus();
}

/**
 * Whether the user can be looking at the window: shown and focused. Read
 * receipts wait for it, so a message that arrives while the window is hidden
 * or in the background is not reported read.
 */
export function useWindowAttention(): boolean {
  const [value, setValue] = useState(attentive);
  useEffect(() => {
    const update = () => setValue(attentive());
    document.addEventListener("visibilitychange", update);
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    return () => {
      document.removeEventListener("visibilitychange", update);
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
    };
  }, []);
  return value;
}
