import React from 'react';
import PlaceholderScreen from '../components/PlaceholderScreen.jsx';

// The AutoMonitor screen (placeholder until the screen itself lands).
export default function AutoMonitor() {
  return <PlaceholderScreen ns="auto_monitor" />;
}
