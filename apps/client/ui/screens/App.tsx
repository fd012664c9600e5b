export function App() {
  return <main className="app">tarnwick</main>;
}
