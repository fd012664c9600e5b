// Type-aware lint for the UI: typescript-eslint's checked rules through tsconfig.json,
// React's hook rules, and nothing about layout (Prettier owns that).
import { defineConfig } from "eslint/config";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import prettier from "eslint-config-prettier";

const NOT_IN_ENGINE = "engine/ runs without React or the DOM renderer: keep rendering in screens/";

export default defineConfig(
  { ignores: ["dist/", "node_modules/", "public/"] },
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: {
        projectService: true,
        tsconfigRootDir: import.meta.dirname,
      },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      // tsc reports unused names (noUnusedLocals, noUnusedParameters), with the
      // conventions the code uses: a leading _, a property left out beside a rest.
      "@typescript-eslint/no-unused-vars": "off",
      // Passing a caught error on as the rejection is right whatever its type, as
      // rethrowing it is (only-throw-error allows that by default).
      "@typescript-eslint/prefer-promise-reject-errors": ["error", { allowThrowingUnknown: true }],
    },
  },
  // The few plain JavaScript files (this one, the screenshot script) are outside
  // tsconfig.json: no types to check them with.
  { files: ["**/*.{js,mjs}"], extends: [tseslint.configs.disableTypeChecked] },
  // React lives in the screens only (see below): engine/ may name a function useX.
  { files: ["screens/**", "main.tsx"], extends: [reactHooks.configs.flat.recommended] },
  {
    files: ["engine/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { group: ["react", "react/*", "react-dom", "react-dom/*"], message: NOT_IN_ENGINE },
            { group: ["**/screens", "**/screens/**", "**/main", "*.tsx"], message: NOT_IN_ENGINE },
          ],
        },
      ],
    },
  },
  {
    // Imports name modules without their extension, so a .tsx module inside engine/
    // could be imported unnoticed: there are none.
    files: ["engine/**/*.tsx"],
    rules: { "no-restricted-syntax": ["error", { selector: "Program", message: NOT_IN_ENGINE }] },
  },
  prettier,
);
