import React from 'react';
import PlaceholderScreen from '../components/PlaceholderScreen.jsx';

// The Dashboard screen (placeholder until the screen itself lands).
export default function Dashboard() {
  return <PlaceholderScreen ns="dashboard" />;
}
