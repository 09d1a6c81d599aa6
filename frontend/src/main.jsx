import React from 'react';
import { createRoot } from 'react-dom/client';
import { call, on } from './bridge.js';

function App() {
  const [greeting, setGreeting] = React.useState('');
  const [lastEvent, setLastEvent] = React.useState('');
  React.useEffect(() => on('settings:proxy', (p) => setLastEvent(JSON.stringify(p))), []);
  React.useEffect(() => {
    call('Greet', 'Ferryline').then(setGreeting).catch((e) => setGreeting(String(e)));
  }, []);
  return (
    <main>
      <h1>Ferryline</h1>
      <p data-testid="greeting">{greeting}</p>
      <p data-testid="event">{lastEvent}</p>
    </main>
  );
}

createRoot(document.getElementById('root')).render(<App />);
