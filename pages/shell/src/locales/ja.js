// General texts (ja); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "「{{label}}」について"
  },
  "shell": {
    "language": "言語"
  },
  "settings": {
    "section": {
      "about": "Quillmar について"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "サーバーに Quillmar をインストール",
      "summary": "この Quillmar Desktop のバージョンに付属するインストーラーと接続手順を使ってください。このバージョンには、ホスト型のクラウドサービスや、1 回でサーバーをインストールできるコマンドはありません。"
    }
  }
};
