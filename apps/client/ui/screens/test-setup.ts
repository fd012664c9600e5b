import { configure } from "@testing-library/dom";

// Screens wait for what they load (the session, stored preferences) with
// findBy… queries. One second is plenty on an idle machine but not on a
// loaded CI runner, where such a wait failed now and then; five seconds
// still ends a wait for something that never comes quickly.
configure({ asyncUtilTimeout: 5_000 });
