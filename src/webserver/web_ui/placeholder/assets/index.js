// Stand-in entry module until the built web interface is embedded.
document.getElementById("app").textContent = "ZK Lumora Runtime";
